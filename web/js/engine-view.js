// The live view: what the engine is doing, drawn on two small canvases either side of
// the freeze button. The plug-in sends "engineState" up to thirty times a second while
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
const HISTORY_LENGTH = 64;     // level readings kept for the trace: about six seconds live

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
        overviewVersion: 0,
        captureKey: "",
        stateKey: "",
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
        view.overviewVersion++;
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
            // A canvas whose picture would come out the same is left alone: repainting it
            // costs the web view far more than working that out.
            const state = view.state;
            const captureKey = JSON.stringify([view.overviewVersion, state.writePosition, state.capturedLength,
                state.frozen, state.automatic, state.fade > 0, state.grainPositions, state.grainWeights,
                state.grainReverse, state.grainSlots]);
            const stateKey = JSON.stringify([state.frozen, state.automatic, state.fade, state.thresholdDb,
                state.automatic ? [state.levelDb, view.levels] : null]);
            if (captureKey !== view.captureKey)
                drawCapture(captureCanvas, view);
            if (stateKey !== view.stateKey)
                drawState(stateCanvas, view);
            view.captureKey = captureKey;
            view.stateKey = stateKey;
            describe(captureCanvas, stateCanvas, state);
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

// The capture panel: the whole ring in a strip at the top, and below it the last quarter
// of the ring (two seconds at 48 kHz) drawn large, where the grains read. In both the
// newest sample is at the right-hand end.
export const CAPTURE_LAYOUT = { left: 6, width: 168, stripTop: 22, stripBottom: 56, zoomTop: 66, zoomBottom: 192 };
const ZOOM_SHARE = 4;

// The x of a ring index in a view of the last span samples, or null if it is older.
export function ringToX(index, state, left, width, span) {
    const ring = state.ringLength;
    const age = (state.writePosition - 1 - index + 2 * ring) % ring; // 0 for the newest sample
    return age < span ? left + width - (age + 0.5) * (width / span) : null;
}

// One vertical stroke per column, from the lowest to the highest sample of its buckets.
function drawWave(g, view, state, left, width, top, bottom, span, colour) {
    const ring = state.ringLength;
    const buckets = view.lows.length;
    const bucketLength = ring / buckets;
    const middle = (top + bottom) / 2;
    const halfHeight = (bottom - top) / 2;
    const perColumn = span / width;

    g.strokeStyle = colour;
    g.lineWidth = 1;
    g.beginPath();
    for (let x = 0; x < width; x++) {
        const newest = state.writePosition - 1 - Math.floor((width - 1 - x) * perColumn);
        let low = 0, high = 0;
        for (let p = newest - perColumn + 1; ; p += bucketLength) {
            const at = Math.min(p, newest);
            const b = Math.floor((((Math.floor(at) % ring) + ring) % ring) / bucketLength) % buckets;
            low = Math.min(low, view.lows[b]);
            high = Math.max(high, view.highs[b]);
            if (at >= newest)
                break;
        }
        const px = left + x + 0.5;
        g.moveTo(px, middle - Math.max(high * halfHeight, 0.5));
        g.lineTo(px, middle - Math.min(low * halfHeight, -0.5));
    }
    g.stroke();
}

function drawCapture(canvas, view) {
    const { g, width, height } = prepareCanvas(canvas);
    const state = view.state;
    const tint = state.fade > 0 ? freezeColour(state) : null;
    const { left, width: waveWidth, stripTop, stripBottom, zoomTop, zoomBottom } = CAPTURE_LAYOUT;
    const ring = state.ringLength;
    const span = ring / ZOOM_SHARE;

    panel(g, width, height, tint && state.frozen ? tint : null);
    caption(g, "Capture", 8, 14);

    drawWave(g, view, state, left, waveWidth, stripTop, stripBottom, ring, INK);

    // The part of the ring not captured yet since the engine started.
    if (state.capturedLength < ring) {
        g.fillStyle = "rgba(42, 35, 28, 0.25)";
        g.fillRect(left, stripTop, waveWidth * (1 - state.capturedLength / ring), stripBottom - stripTop);
    }

    // A bracket under the strip showing which part is drawn large below.
    const bracketLeft = left + waveWidth * (1 - 1 / ZOOM_SHARE);
    g.strokeStyle = PAPER_TEXT;
    g.lineWidth = 1;
    g.beginPath();
    g.moveTo(bracketLeft + 0.5, stripBottom + 2);
    g.lineTo(bracketLeft + 0.5, stripBottom + 5.5);
    g.lineTo(left + waveWidth - 0.5, stripBottom + 5.5);
    g.lineTo(left + waveWidth - 0.5, stripBottom + 2);
    g.stroke();

    drawWave(g, view, state, left, waveWidth, zoomTop, zoomBottom, span, FAINT_INK);

    // The grains: a seed where each reads, larger and brighter with its window's weight,
    // with a short stem trailing behind it in the direction it reads. A grain reading
    // further back than the large view reaches sits at its left edge.
    const colour = tint || VINE;
    const lanes = 32;
    state.grainPositions.forEach((position, i) => {
        const weight = state.grainWeights[i] / 1000;
        const reverse = state.grainReverse[i];
        const slot = state.grainSlots[i];
        const x = ringToX(position, state, left, waveWidth, span) ?? left;
        const y = zoomTop + 6 + ((slot * 11) % lanes) * ((zoomBottom - zoomTop - 12) / (lanes - 1));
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
