// The live view: what the engine is doing, drawn on two small canvases either side of
// the freeze button. The plug-in sends "engineState" as often as the picture needs it
// (ten times a second while the grain cloud plays, twice while the input passes
// through), carrying changes of the capture ring's overview along with it.
// Nothing is drawn unless something arrived, and nothing at all while the page is hidden.
//
// Each canvas is drawn in two layers: a frame that changes seldom, kept ready in an
// offscreen canvas, and a band over it that changes with every picture (the grains, the
// level). When only the band changed, only the band is repainted and the web view redraws
// just that part of the page. Most of what a picture costs is the web view's own work for
// any event and any repaint, however small, which is why pictures come no more often
// than they need to.

const INK = "rgba(58, 44, 30, 0.78)";
const FAINT_INK = "rgba(106, 85, 64, 0.45)";
const PAPER_TEXT = "#b0a590";
const PANEL = "rgba(42, 35, 28, 0.42)";
const PANEL_EDGE = "rgba(139, 115, 85, 0.4)";
const VINE = "#7ab08a";        // frozen by hand
const AMBER = "#d39a3c";       // frozen by the threshold
const METER_LOW_DB = -60;      // the threshold knob's range
const METER_HIGH_DB = 0;
const HISTORY_LENGTH = 64;     // level readings kept for the trace: about half a minute live

export function startEngineView({ captureCanvas, stateCanvas }) {
    const backend = window.__JUCE__ && window.__JUCE__.backend;
    if (!backend || !captureCanvas || !stateCanvas)
        return null;

    const view = {
        state: null,
        lows: new Float32Array(512),
        highs: new Float32Array(512),
        overviewVersion: 0,
        levels: new Float64Array(HISTORY_LENGTH), // a ring of readings
        levelCount: 0,
        nextLevel: 0,
        steadyReadings: 0,                        // how many of the latest readings are equal
        levelsVersion: 0,                         // moves whenever the trace would look different
        frameId: null,
    };

    const capture = layeredCanvas(captureCanvas, CAPTURE_BAND, captureFrameKey, drawCaptureFrame, grainsChanged, drawGrains);
    const meter = layeredCanvas(stateCanvas, STATE_BAND, stateFrameKey, drawStateFrame, levelChanged, drawLevel);

    backend.addEventListener("engineState", (state) => {
        if (state.overview)
            takeOverview(view, state.overview);
        view.state = state;
        noteLevel(view, state.levelDb);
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
            capture.draw(view);
            meter.draw(view);
            describe(captureCanvas, stateCanvas, view.state);
        });
    }

    backend.emitEvent("engineViewReady", {});
    return view;
}

function takeOverview(view, overview) {
    if (overview.bucketCount !== view.lows.length) {
        view.lows = new Float32Array(overview.bucketCount);
        view.highs = new Float32Array(overview.bucketCount);
    }
    const { buckets, lows, highs } = overview;
    for (let i = 0; i < buckets.length; i++) {
        view.lows[buckets[i]] = lows[i] / 1000;
        view.highs[buckets[i]] = highs[i] / 1000;
    }
    view.overviewVersion++;
}

// The trace moves with every reading, except once it has been flat for its whole length.
function noteLevel(view, db) {
    const latest = view.levelCount > 0 ? view.levels[(view.nextLevel + HISTORY_LENGTH - 1) % HISTORY_LENGTH] : NaN;
    const wasFull = view.levelCount === HISTORY_LENGTH;
    view.steadyReadings = db === latest ? view.steadyReadings + 1 : 1;
    view.levels[view.nextLevel] = db;
    view.nextLevel = (view.nextLevel + 1) % HISTORY_LENGTH;
    view.levelCount = Math.min(view.levelCount + 1, HISTORY_LENGTH);
    if (!(wasFull && view.steadyReadings > HISTORY_LENGTH))
        view.levelsVersion++;
}

// The i-th held reading, oldest first.
const levelAt = (view, i) => view.levels[(view.nextLevel - view.levelCount + i + HISTORY_LENGTH) % HISTORY_LENGTH];

// A canvas whose frame is kept in an offscreen copy, with a band (a rectangle in CSS
// pixels) repainted over it on its own. frameKey names what the frame shows; the frame
// is redrawn only when that changes. bandChanged tells whether the band's picture would
// differ from the one drawn for the previous state.
function layeredCanvas(canvas, band, frameKey, drawFrame, bandChanged, drawBand) {
    const frame = document.createElement("canvas");
    const drawn = { frameKey: null, state: null, levelsVersion: -1 };

    return {
        draw(view) {
            const scale = window.devicePixelRatio || 1;
            const width = canvas.clientWidth;
            const height = canvas.clientHeight;
            const pixelWidth = Math.round(width * scale), pixelHeight = Math.round(height * scale);
            if (canvas.width !== pixelWidth || canvas.height !== pixelHeight) {
                canvas.width = frame.width = pixelWidth;
                canvas.height = frame.height = pixelHeight;
                drawn.frameKey = null;
            }

            const key = frameKey(view);
            const g = canvas.getContext("2d");
            g.setTransform(1, 0, 0, 1, 0, 0);

            if (key !== drawn.frameKey) {
                const f = frame.getContext("2d");
                f.setTransform(scale, 0, 0, scale, 0, 0);
                f.clearRect(0, 0, width, height);
                drawFrame(f, view, width, height);
                g.clearRect(0, 0, pixelWidth, pixelHeight);
                g.drawImage(frame, 0, 0);
            } else if (bandChanged(view, drawn)) {
                const x = Math.floor(band.x * scale), y = Math.floor(band.y * scale);
                const w = Math.ceil(band.width * scale), h = Math.ceil(band.height * scale);
                g.clearRect(x, y, w, h);
                g.drawImage(frame, x, y, w, h, x, y, w, h);
            } else {
                return;
            }

            g.save();
            g.setTransform(scale, 0, 0, scale, 0, 0);
            g.beginPath();
            g.rect(band.x, band.y, band.width, band.height);
            g.clip();
            drawBand(g, view, width, height);
            g.restore();

            drawn.frameKey = key;
            drawn.state = view.state;
            drawn.levelsVersion = view.levelsVersion;
        },
    };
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

// The grains read in the large view; only that band changes while the cloud plays.
const CAPTURE_BAND = { x: 0, y: CAPTURE_LAYOUT.zoomTop - 1, width: 180, height: CAPTURE_LAYOUT.zoomBottom - CAPTURE_LAYOUT.zoomTop + 2 };

const captureTint = (state) => (state.fade > 0 ? freezeColour(state) : null);

function captureFrameKey(view) {
    const { writePosition, capturedLength, frozen, automatic, fade } = view.state;
    return `${view.overviewVersion} ${writePosition} ${capturedLength} ${frozen} ${automatic} ${fade > 0}`;
}

function drawCaptureFrame(g, view, width, height) {
    const state = view.state;
    const tint = captureTint(state);
    const { left, width: waveWidth, stripTop, stripBottom, zoomTop, zoomBottom } = CAPTURE_LAYOUT;
    const ring = state.ringLength;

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

    drawWave(g, view, state, left, waveWidth, zoomTop, zoomBottom, ring / ZOOM_SHARE, FAINT_INK);
}

function sameValues(a, b) {
    if (a.length !== b.length)
        return false;
    for (let i = 0; i < a.length; i++)
        if (a[i] !== b[i])
            return false;
    return true;
}

function grainsChanged(view, drawn) {
    const now = view.state, then = drawn.state;
    return !then || !sameValues(now.grainPositions, then.grainPositions) || !sameValues(now.grainWeights, then.grainWeights)
        || !sameValues(now.grainReverse, then.grainReverse) || !sameValues(now.grainSlots, then.grainSlots);
}

// The grains: a seed where each reads, larger and brighter with its window's weight,
// with a short stem trailing behind it in the direction it reads. A grain reading
// further back than the large view reaches sits at its left edge.
function drawGrains(g, view) {
    const state = view.state;
    const { left, width: waveWidth, zoomTop, zoomBottom } = CAPTURE_LAYOUT;
    const span = state.ringLength / ZOOM_SHARE;
    const colour = captureTint(state) || VINE;
    const lanes = 32;

    g.strokeStyle = colour;
    g.fillStyle = colour;
    g.lineWidth = 1.2;
    for (let i = 0; i < state.grainPositions.length; i++) {
        const weight = state.grainWeights[i] / 1000;
        const x = ringToX(state.grainPositions[i], state, left, waveWidth, span) ?? left;
        const y = zoomTop + 6 + ((state.grainSlots[i] * 11) % lanes) * ((zoomBottom - zoomTop - 12) / (lanes - 1));
        const radius = 1.5 + 3.5 * weight;
        const stem = (state.grainReverse[i] ? 1 : -1) * (4 + 8 * weight);

        g.globalAlpha = 0.35 + 0.65 * weight;
        g.beginPath();
        g.moveTo(x, y);
        g.lineTo(x + stem, y);
        g.stroke();
        g.beginPath();
        g.arc(x, y, radius, 0, 2 * Math.PI);
        g.fill();
    }
    g.globalAlpha = 1;
}

// ---- Frozen state, fade, level and threshold ----

const dbToX = (db, left, width) =>
    left + width * Math.min(Math.max((db - METER_LOW_DB) / (METER_HIGH_DB - METER_LOW_DB), 0), 1);

// The lamp and the fade change only with the freeze; the level, its trace and the
// threshold below them change with every reading.
const STATE_BAND = { x: 0, y: 74, width: 180, height: 126 };

function stateFrameKey(view) {
    const { frozen, automatic, fade } = view.state;
    return `${frozen} ${automatic} ${fade}`;
}

function drawStateFrame(g, view, width, height) {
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
}

function levelChanged(view, drawn) {
    const now = view.state, then = drawn.state;
    return !then || now.automatic !== then.automatic || now.thresholdDb !== then.thresholdDb
        || (now.automatic && (now.levelDb !== then.levelDb || view.levelsVersion !== drawn.levelsVersion));
}

// The level against the threshold: a trace of the last few seconds and the present level.
function drawLevel(g, view, width, height) {
    const state = view.state;
    const left = 8, meterWidth = width - 16;
    const traceTop = 82, traceBottom = height - 44;
    const thresholdX = dbToX(state.thresholdDb, left, meterWidth);
    const traceY = (db) => traceBottom - (traceBottom - traceTop) *
        Math.min(Math.max((db - METER_LOW_DB) / (METER_HIGH_DB - METER_LOW_DB), 0), 1);

    if (state.automatic) {
        g.strokeStyle = INK;
        g.lineWidth = 1.2;
        g.beginPath();
        for (let i = 0; i < view.levelCount; i++) {
            const x = left + meterWidth * (i + HISTORY_LENGTH - view.levelCount) / (HISTORY_LENGTH - 1);
            const y = traceY(levelAt(view, i));
            i === 0 ? g.moveTo(x, y) : g.lineTo(x, y);
        }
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
