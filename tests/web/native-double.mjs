// A stand-in for the plug-in side of the web view, installed into the page before any of
// its scripts run. It plays the parts of the editor's relays, the parameter attachments and
// the parameters, the way the framework's C++ classes behave. The parameters and the order
// of the relays are the plug-in's own: options.parameters is the table the build writes
// into js/parameters.js (see loadParameterTable in page.test.mjs).
//
// - the bridge object: window.__JUCE__ with initialisationData (relay names by kind) and a
//   backend whose emitEvent posts to the native side and whose emitByBackend delivers native
//   events to the page's listeners;
// - slider relays answer "requestInitialUpdate" with "propertiesChanged" (start, end, skew,
//   name, label, numSteps, interval, parameterIndex) followed by "valueChanged" carrying the
//   plain value; toggles send a boolean; combo boxes the normalised choice;
// - a value from the page is applied only when it differs from the relay's and the
//   parameter's current value, snapped by the parameter's range; every applied change comes
//   back to the page as "valueChanged" (sliders inside the page's drag gesture, toggles and
//   combo boxes as a complete gesture of their own);
// - native events reach the page asynchronously, in order, as with the real message loop.
//
// The function is serialised into the page, so it must not use anything from its module.
export function installNativeDouble(options) {
    const opts = options || {};

    if (opts.manualFrames) {
        // Animation frames run only when the test steps them.
        let queue = [];
        let nextId = 1;
        let requested = 0;
        window.requestAnimationFrame = (callback) => {
            requested++;
            const id = nextId++;
            queue.push({ id, callback });
            return id;
        };
        window.cancelAnimationFrame = (id) => {
            queue = queue.filter((entry) => entry.id !== id);
        };
        window.__frames = {
            pending: () => queue.length,
            requested: () => requested,
            step(time) {
                const due = queue;
                queue = [];
                due.forEach((entry) => entry.callback(time === undefined ? performance.now() : time));
                return due.length;
            },
        };
    }

    if (opts.noBridge)
        return;

    const f32 = Math.fround;
    const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
    const clamp01 = (v) => clamp(v, 0, 1);
    const roundHalfEven = (v) => {
        const low = Math.floor(v);
        const diff = v - low;
        if (diff < 0.5) return low;
        if (diff > 0.5) return low + 1;
        return low % 2 === 0 ? low : low + 1;
    };
    const approximatelyEqual = (a, b) =>
        a === b || Math.abs(a - b) <= Math.max(1.1754943508222875e-38, 1.1920928955078125e-7 * Math.max(Math.abs(a), Math.abs(b)));

    // ---- Parameter ranges, as the framework's parameter classes build them ----

    function floatRange(start, end, interval, skew) {
        return {
            start, end, interval, skew,
            snap(v) {
                if (interval > 0)
                    v = start + interval * Math.floor((v - start) / interval + 0.5);
                return (v <= start || end <= start) ? start : (v >= end ? end : v);
            },
            to01(v) {
                const p = clamp01((v - start) / (end - start));
                return skew === 1 ? p : Math.pow(p, skew);
            },
            from01(n) {
                let p = clamp01(n);
                if (skew !== 1 && p > 0)
                    p = Math.exp(Math.log(p) / skew);
                return start + (end - start) * p;
            },
        };
    }

    function wholeRange(start, end) {
        return {
            start, end, interval: 1, skew: 1,
            snap: (v) => roundHalfEven(clamp(v, start, end)),
            to01: (v) => clamp01((v - start) / (end - start)),
            from01: (n) => clamp(n * (end - start) + start, start, end),
        };
    }

    function parameter(id, index, name, kind, range, defaultPlain, label, choices) {
        const p = {
            id, index, name, kind, range, label: label || "", choices: choices || null,
            plain: f32(range.snap(defaultPlain)),
            convertTo0to1: (v) => f32(range.to01(range.snap(v))),
            convertFrom0to1: (n) => f32(range.snap(range.from01(n))),
        };
        if (kind === "toggle") {
            // A switch keeps its normalised value as it was set.
            p.normalised = defaultPlain ? 1 : 0;
            p.getValue = () => p.normalised;
            p.setValue = (n) => { p.normalised = f32(n); };
        } else {
            p.getValue = () => p.convertTo0to1(p.plain);
            p.setValue = (n) => { p.plain = p.convertFrom0to1(n); };
        }
        return p;
    }

    // The relay the editor makes for each kind of parameter, and the parameter class's range:
    // whole numbers and choices are integer parameters, toggles and numbers float ones.
    const relayKind = { toggle: "toggle", number: "slider", wholeNumber: "slider", choice: "comboBox" };
    const rangeOf = (info) => (info.kind === "wholeNumber" || info.kind === "choice")
        ? wholeRange(info.start, info.end)
        : floatRange(info.start, info.end, info.interval, info.skew);

    const parameterList = opts.parameters.parameters.map((info) => parameter(info.id, info.index, info.name,
        relayKind[info.kind], rangeOf(info), info.defaultValue, info.label, info.kind === "choice" ? info.choices : null));
    const params = Object.fromEntries(parameterList.map((p) => [p.id, p]));

    // Relay names in the order the editor registers them.
    const relayNames = (kind) => opts.parameters.relayOrder.filter((id) => params[id].kind === kind);
    const sliderNames = relayNames("slider");
    const toggleNames = relayNames("toggle");
    const comboNames = relayNames("comboBox");
    const prefix = { slider: "__juce__slider", toggle: "__juce__toggle", comboBox: "__juce__comboBox" };
    const eventIdOf = (p) => prefix[p.kind] + p.id;

    // ---- What the test reads back ----

    const log = [];            // applied changes and gestures: { id, type: "begin" | "end" | "value", value }
    const pageMessages = [];   // every message the page posted: { eventId, payload }
    let answeredInitialUpdates = 0;

    // ---- Delivery to the page ----

    let outbox = [];
    let flushScheduled = false;

    function deliver() {
        flushScheduled = false;
        const batch = outbox;
        outbox = [];
        for (const [eventId, json] of batch)
            window.__JUCE__.backend.emitByBackend(eventId, json);
    }

    function emitToPage(eventId, payload) {
        outbox.push([eventId, JSON.stringify(payload)]);
        if (!flushScheduled) {
            flushScheduled = true;
            setTimeout(deliver, 0);
        }
    }

    // ---- Relays and attachments ----

    const relayValue = {};     // a slider relay's last value (plain units)

    function sendValueToPage(p) {
        if (p.kind === "slider") {
            const plain = p.convertFrom0to1(p.getValue());
            relayValue[p.id] = plain;
            emitToPage(eventIdOf(p), { eventType: "valueChanged", value: plain });
        } else if (p.kind === "toggle") {
            emitToPage(eventIdOf(p), { eventType: "valueChanged", value: p.convertFrom0to1(p.getValue()) >= 0.5 });
        } else {
            emitToPage(eventIdOf(p), { eventType: "valueChanged", value: p.convertTo0to1(p.convertFrom0to1(p.getValue())) });
        }
    }

    function sendInitialUpdate(p) {
        const properties = { eventType: "propertiesChanged", name: p.name, parameterIndex: p.index };
        if (p.kind === "slider") {
            const r = p.range;
            Object.assign(properties, {
                start: r.start, end: r.end, skew: r.skew, label: p.label,
                numSteps: Math.floor(f32((r.end - r.start) / r.interval)) + 1,
                interval: r.interval,
            });
        } else if (p.kind === "comboBox") {
            properties.choices = p.choices;
        }
        emitToPage(eventIdOf(p), properties);
        sendValueToPage(p);
    }

    // The parameter changes and every listener hears of it: the attachment echoes it.
    function applyNormalised(p, n, fromHost) {
        p.setValue(n);
        log.push({ id: p.id, type: "value", value: p.kind === "toggle" ? p.getValue() : p.plain, fromHost: !!fromHost });
        sendValueToPage(p);
    }

    function setIfChanged(p, plain, asCompleteGesture) {
        const n = p.convertTo0to1(plain);
        if (approximatelyEqual(p.getValue(), n))
            return;
        if (asCompleteGesture) log.push({ id: p.id, type: "begin" });
        applyNormalised(p, n, false);
        if (asCompleteGesture) log.push({ id: p.id, type: "end" });
    }

    function handlePageEvent(p, event) {
        if (event === null || typeof event !== "object" || typeof event.eventType !== "string")
            return;

        if (event.eventType === "requestInitialUpdate") {
            answeredInitialUpdates++;
            sendInitialUpdate(p);
            return;
        }

        if (p.kind === "slider") {
            if (event.eventType === "valueChanged" && typeof event.value === "number") {
                const newValue = f32(event.value);
                const old = relayValue[p.id];
                relayValue[p.id] = newValue;
                if (!approximatelyEqual(old, newValue))
                    setIfChanged(p, newValue, false);
            } else if (event.eventType === "sliderDragStarted") {
                log.push({ id: p.id, type: "begin" });
            } else if (event.eventType === "sliderDragEnded") {
                log.push({ id: p.id, type: "end" });
            }
        } else if (p.kind === "toggle") {
            if (event.eventType === "valueChanged" && typeof event.value === "boolean")
                setIfChanged(p, event.value ? 1 : 0, true);
        } else if (event.eventType === "valueChanged" && typeof event.value === "number") {
            setIfChanged(p, p.convertFrom0to1(f32(event.value)), true);
        }
    }

    const byEventId = Object.fromEntries(parameterList.map((p) => [eventIdOf(p), p]));
    for (const p of parameterList)
        if (p.kind === "slider") relayValue[p.id] = 0;

    function postMessage(message) {
        const { eventId, payload } = JSON.parse(message);
        pageMessages.push({ eventId, payload });
        const p = byEventId[eventId];
        if (p)
            handlePageEvent(p, payload);
    }

    // ---- The bridge object, as the web view injects it ----

    class ListenerList {
        constructor() { this.listeners = new Map(); this.listenerId = 0; }
        addListener(fn) { const id = this.listenerId++; this.listeners.set(id, fn); return id; }
        removeListener(id) { this.listeners.delete(id); }
        callListeners(payload) { for (const [, fn] of this.listeners) fn(payload); }
    }

    class Backend {
        constructor() { this.listeners = new Map(); }
        addEventListener(eventId, fn) {
            if (!this.listeners.has(eventId)) this.listeners.set(eventId, new ListenerList());
            return [eventId, this.listeners.get(eventId).addListener(fn)];
        }
        removeEventListener([eventId, id]) {
            if (this.listeners.has(eventId)) this.listeners.get(eventId).removeListener(id);
        }
        emitEvent(eventId, object) {
            window.__JUCE__.postMessage(JSON.stringify({ eventId, payload: object }));
        }
        emitByBackend(eventId, object) {
            if (this.listeners.has(eventId)) this.listeners.get(eventId).callListeners(JSON.parse(object));
        }
    }

    window.__JUCE__ = {
        postMessage,
        initialisationData: {
            __juce__platform: ["linux"],
            __juce__functions: [],
            __juce__registeredGlobalEventIds: parameterList.map(eventIdOf),
            __juce__sliders: sliderNames,
            __juce__toggles: toggleNames,
            __juce__comboBoxes: comboNames,
        },
    };
    window.__JUCE__.backend = new Backend();

    // ---- Test controls ----

    window.__nativeSide = {
        log,
        pageMessages,
        answered: () => answeredInitialUpdates,
        plain: (id) => params[id].kind === "toggle" ? params[id].getValue() >= 0.5 : params[id].plain,
        normalised: (id) => params[id].getValue(),
        toNormalised: (id, plain) => params[id].convertTo0to1(plain),
        // A change made by the host or by automation, with the plain value.
        setFromHost(id, plain) {
            const p = params[id];
            applyNormalised(p, p.kind === "toggle" ? (plain ? 1 : 0) : p.convertTo0to1(plain), true);
        },
        clearLog() { log.length = 0; pageMessages.length = 0; },
        // Resolves once every queued native event has reached the page.
        settle() {
            return new Promise((resolve) => {
                const check = () => (outbox.length || flushScheduled) ? setTimeout(check, 0) : setTimeout(resolve, 0);
                check();
            });
        },
    };
}
