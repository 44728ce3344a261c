// The live view: what the engine is doing, drawn on two small canvases either side of
// the freeze button. The plug-in sends "engineState" about thirty times a second while
// something changes, and "engineOverview" with the capture ring's buckets (all of them
// when asked with "engineViewReady" and when a freeze engages, changed ones otherwise).
// Nothing is drawn unless something arrived, and nothing at all while the page is hidden.

const INK = "rgba(58, 44, 30, 0.78)";
const FAINT_INK = "rgba(106, 85, 64, 0.45)";
const PAPER_TEXT = "#b0a590";
const PANEL = "rgba(42, 35, 28, 0.42)";
const PANEL_EDGE = "rgba(139, 115, 85, 0.4)";
const VINE = "#7ab08a";        // frozen by hand
const AMBER = "#d39a3c";       // frozen by the threshold
const METER_LOW_DB = -60;      // the threshold knob's range
const METER_HIGH_DB = 0;
const HISTORY_LENGTH = 96;     // level readings kept for the trace, about three seconds

export function startEngineView({ captureCanvas, stateCanvas }) {
    const backend = window.__JUCE__ && window.__JUCE__.backend;
    if (!backend || !captureCanvas || !stateCanvas)
        return null;

    const view = {
        state: null,
        lows: new Float32Array(512),
        highs: new Float32Array(512),
        levels: [],
        frameId: null,
    };

    backend.addEventListener("engineState", (state) => {
        view.state = state;
        view.levels.push(state.levelDb);
        if (view.levels.length > HISTORY_LENGTH)
            view.levels.shift();
        requestDraw();
    });

    backend.addEventListener("engineOverview", (overview) => {
        if (overview.bucketCount !== view.lows.length) {
            view.lows = new Float32Array(overview.bucketCount);
            view.highs = new Float32Array(overview.bucketCount);
        }
        overview.buckets.forEach((bucket, i) => {
            view.lows[bucket] = overview.lows[i] / 1000;
            view.highs[bucket] = overview.highs[i] / 1000;
        });
        requestDraw();
    });

    document.addEventListener("visibilitychange", () => {
        if (!document.hidden)
            requestDraw();
    });

    function requestDraw() {
        if (document.hidden || view.frameId !== null)
            return;
        view.frameId = requestAnimationFrame(() => {
            view.frameId = null;
            if (document.hidden || !view.state)
                return;
            drawCapture(captureCanvas, view);
            drawState(stateCanvas, view);
            describe(captureCanvas, stateCanvas, view.state);
        });
    }

    backend.emitEvent("engineViewReady", {});
    return view;
}

// What the canvases show, in words, for screen readers (and anyone reading the page).
function describe(captureCanvas, stateCanvas, state) {
    const grains = state.grainPositions.length;
    const label = (element, text) => {
        if (element.getAttribute("aria-label") !== text)
            element.setAttribute("aria-label", text);
    };
    label(captureCanvas, `Capture, ${grains} ${grains === 1 ? "grain" : "grains"} playing`);
    label(stateCanvas, state.frozen ? `Frozen ${state.automatic ? "by the threshold" : "by hand"}`
                                    : `Live${state.automatic ? ", level " + state.levelDb.toFixed(1) + " dB" : ""}`);
}

// ---- Drawing helpers ----

function prepareCanvas(canvas) {
    const scale = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (canvas.width !== Math.round(width * scale) || canvas.height !== Math.round(height * scale)) {
        canvas.width = Math.round(width * scale);
        canvas.height = Math.round(height * scale);
    }
    const g = canvas.getContext("2d");
    g.setTransform(scale, 0, 0, scale, 0, 0);
    g.clearRect(0, 0, width, height);
    return { g, width, height };
}

function panel(g, width, height, edge) {
    g.fillStyle = PANEL;
    g.strokeStyle = edge || PANEL_EDGE;
    g.lineWidth = 1;
    g.beginPath();
    g.roundRect(0.5, 0.5, width - 1, height - 1, 4);
    g.fill();
    g.stroke();
}

function caption(g, text, x, y, colour) {
    g.font = "10px Georgia, 'Times New Roman', serif";
    g.fillStyle = colour || PAPER_TEXT;
    g.textBaseline = "alphabetic";
    g.fillText(text.toUpperCase().split("").join(String.fromCharCode(8202)), x, y);
}

const freezeColour = (state) => (state.automatic ? AMBER : VINE);

// ---- The capture and its grains ----

// Newest sample at the right-hand end; older ones further left. Returns x for a ring index.
export function ringToX(index, state, left, width) {
    const ring = state.ringLength;
    const age = (state.writePosition - 1 - index + 2 * ring) % ring; // 0 for the newest sample
    return left + width - (age + 0.5) * (width / ring);
}

function drawCapture(canvas, view) {
    const { g, width, height } = prepareCanvas(canvas);
    const state = view.state;
    const tint = state.fade > 0 ? freezeColour(state) : null;

    panel(g, width, height, tint && state.frozen ? tint : null);
    caption(g, "Capture", 8, 14);

    const left = 6, right = width - 6, top = 22, bottom = height - 8;
    const waveWidth = right - left;
    const middle = (top + bottom) / 2;
    const halfHeight = (bottom - top) / 2;

    // The waveform: one vertical stroke per column from its buckets' lowest to highest sample.
    const buckets = view.lows.length;
    const bucketLength = state.ringLength / buckets;
    g.strokeStyle = INK;
    g.lineWidth = 1;
    g.beginPath();
    for (let x = 0; x < waveWidth; x++) {
        const newest = state.writePosition - 1 - Math.floor((waveWidth - 1 - x) * state.ringLength / waveWidth);
        const oldest = newest - Math.ceil(state.ringLength / waveWidth);
        let low = 0, high = 0;
        for (let p = oldest; p <= newest; p += bucketLength) {
            const b = Math.floor((((p % state.ringLength) + state.ringLength) % state.ringLength) / bucketLength) % buckets;
            low = Math.min(low, view.lows[b]);
            high = Math.max(high, view.highs[b]);
        }
        const px = left + x + 0.5;
        g.moveTo(px, middle - Math.max(high * halfHeight, 0.5));
        g.lineTo(px, middle - Math.min(low * halfHeight, -0.5));
    }
    g.stroke();

    // The part of the ring not captured yet since the engine started.
    if (state.capturedLength < state.ringLength) {
        const emptyWidth = waveWidth * (1 - state.capturedLength / state.ringLength);
        g.fillStyle = "rgba(42, 35, 28, 0.25)";
        g.fillRect(left, top, emptyWidth, bottom - top);
    }

    // The grains: a seed where each reads, larger and brighter with its window's weight,
    // with a short stem trailing behind it in the direction it reads.
    const colour = tint || VINE;
    const lanes = 32;
    state.grainPositions.forEach((position, i) => {
        const weight = state.grainWeights[i] / 1000;
        const reverse = state.grainReverse[i];
        const slot = state.grainSlots[i];
        const x = ringToX(position, state, left, waveWidth);
        const y = top + 6 + ((slot * 11) % lanes) * ((bottom - top - 12) / (lanes - 1));
        const radius = 1.5 + 3.5 * weight;
        const stem = (reverse ? 1 : -1) * (4 + 8 * weight);

        g.globalAlpha = 0.35 + 0.65 * weight;
        g.strokeStyle = colour;
        g.lineWidth = 1.2;
        g.beginPath();
        g.moveTo(x, y);
        g.lineTo(x + stem, y);
        g.stroke();
        g.fillStyle = colour;
        g.beginPath();
        g.arc(x, y, radius, 0, 2 * Math.PI);
        g.fill();
    });
    g.globalAlpha = 1;
}

// ---- Frozen state, fade, level and threshold ----

const dbToX = (db, left, width) =>
    left + width * Math.min(Math.max((db - METER_LOW_DB) / (METER_HIGH_DB - METER_LOW_DB), 0), 1);

function drawState(canvas, view) {
    const { g, width, height } = prepareCanvas(canvas);
    const state = view.state;
    const colour = freezeColour(state);

    panel(g, width, height, state.frozen ? colour : null);
    caption(g, state.automatic ? "Threshold" : "Manual", 8, 14);

    // The lamp: an empty ring while live, filling with the cloud as it fades in and out.
    const lampX = 24, lampY = 42, lampRadius = 12;
    g.lineWidth = 2;
    g.strokeStyle = state.frozen || state.fade > 0 ? colour : FAINT_INK;
    g.beginPath();
    g.arc(lampX, lampY, lampRadius, 0, 2 * Math.PI);
    g.stroke();
    g.globalAlpha = state.fade;
    g.fillStyle = colour;
    g.beginPath();
    g.arc(lampX, lampY, lampRadius - 3, 0, 2 * Math.PI);
    g.fill();
    g.globalAlpha = 1;

    g.font = "15px Georgia, 'Times New Roman', serif";
    g.fillStyle = state.frozen ? colour : PAPER_TEXT;
    g.fillText(state.frozen ? "Frozen" : (state.fade > 0 ? "Thawing" : "Live"), 44, 40);
    g.font = "10px Georgia, 'Times New Roman', serif";
    g.fillStyle = PAPER_TEXT;
    const how = state.frozen ? (state.automatic ? "by the threshold" : "by hand")
                             : (state.automatic ? "listening" : "passing through");
    g.fillText(how, 44, 54);

    // The fade, as a thin bar under the lamp.
    g.fillStyle = FAINT_INK;
    g.fillRect(8, 64, width - 16, 3);
    g.fillStyle = colour;
    g.fillRect(8, 64, (width - 16) * state.fade, 3);

    // The level against the threshold: a trace of the last few seconds and the present level.
    const left = 8, meterWidth = width - 16;
    const traceTop = 82, traceBottom = height - 44;
    const thresholdX = dbToX(state.thresholdDb, left, meterWidth);
    const traceY = (db) => traceBottom - (traceBottom - traceTop) *
        Math.min(Math.max((db - METER_LOW_DB) / (METER_HIGH_DB - METER_LOW_DB), 0), 1);

    if (state.automatic) {
        g.strokeStyle = INK;
        g.lineWidth = 1.2;
        g.beginPath();
        view.levels.forEach((db, i) => {
            const x = left + meterWidth * (i + HISTORY_LENGTH - view.levels.length) / (HISTORY_LENGTH - 1);
            i === 0 ? g.moveTo(x, traceY(db)) : g.lineTo(x, traceY(db));
        });
        g.stroke();

        g.strokeStyle = AMBER;
        g.setLineDash([3, 3]);
        g.beginPath();
        g.moveTo(left, traceY(state.thresholdDb));
        g.lineTo(left + meterWidth, traceY(state.thresholdDb));
        g.stroke();
        g.setLineDash([]);
    } else {
        caption(g, "level shows in", left + 10, (traceTop + traceBottom) / 2 - 4, FAINT_INK);
        caption(g, "threshold mode", left + 10, (traceTop + traceBottom) / 2 + 10, FAINT_INK);
    }

    const meterY = height - 30;
    g.fillStyle = FAINT_INK;
    g.fillRect(left, meterY, meterWidth, 8);
    if (state.automatic) {
        g.fillStyle = INK;
        g.fillRect(left, meterY, dbToX(state.levelDb, left, meterWidth) - left, 8);
    }

    g.fillStyle = state.automatic ? AMBER : FAINT_INK;
    g.beginPath();
    g.moveTo(thresholdX, meterY - 1);
    g.lineTo(thresholdX - 4, meterY - 7);
    g.lineTo(thresholdX + 4, meterY - 7);
    g.closePath();
    g.fill();
    g.fillRect(thresholdX - 0.75, meterY - 1, 1.5, 10);

    g.font = "10px Georgia, 'Times New Roman', serif";
    g.fillStyle = PAPER_TEXT;
    const levelText = state.automatic ? `${state.levelDb <= -119 ? "-inf" : state.levelDb.toFixed(1)} dB` : "";
    g.fillText(levelText, left, height - 8);
    const thresholdText = `threshold ${state.thresholdDb.toFixed(1)}`;
    g.fillText(thresholdText, left + meterWidth - g.measureText(thresholdText).width, height - 8);
}
