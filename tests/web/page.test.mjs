// Browser tests of the editor page (web/index.html) in headless Chromium, with the
// framework's frontend library, the parameter table the build writes for the page, and a
// stand-in for the plug-in's native side.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile, mkdir, access } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { chromium } from "playwright-core";
import { installNativeDouble } from "./native-double.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const webDir = path.join(repo, "web");
const frontendLibrary = process.env.AMBERTIDE_FRONTEND_JS
    || path.join(repo, ".deps", "juce-8.0.6+ds-2", "modules", "juce_gui_extra", "native", "javascript", "index.js");
const parameterScript = process.env.AMBERTIDE_PARAMETERS_JS || path.join(repo, "build", "web", "js", "parameters.js");
const screenshotPath = process.env.AMBERTIDE_SCREENSHOT || path.join(os.tmpdir(), "ambertide-page.png");
const chromiumPath = process.env.AMBERTIDE_CHROMIUM || "/usr/bin/chromium";

// Every request is answered here; nothing leaves the machine.
const ORIGIN = "http://ambertide.localhost";

const ARC = 2 * Math.PI * 25 * 0.75;
const KNOB_IDS = ["threshold-knob", "drift-knob", "grain-size-knob", "grain-count-knob",
    "detune-knob", "mix-knob", "lfo-rate-knob", "lfo-depth-knob"];
const KNOB_PARAM = {
    "threshold-knob": "THRESHOLD", "drift-knob": "DRIFT", "grain-size-knob": "GRAIN_SIZE",
    "grain-count-knob": "GRAIN_COUNT", "detune-knob": "DETUNE", "mix-knob": "MIX",
    "lfo-rate-knob": "LFO_RATE", "lfo-depth-knob": "LFO_DEPTH",
};
const INTEROP_WARNING = "JUCE native interop not available - running in standalone browser mode";
const GUARD_WARNING = "JUCE backend not available";

// A library that loads without the bridge, so that the page's own start-up guard runs.
const BRIDGELESS_LIBRARY = `import "./check_native_interop.js";
const unavailable = () => { throw new Error("no native bridge"); };
export const getSliderState = unavailable;
export const getToggleState = unavailable;
export const getComboBoxState = unavailable;
`;

let browser;
let parameterTable;

// The table as the page gets it: the script defines globalThis.ambertideParameters.
function loadParameterTable(source) {
    const context = {};
    vm.runInNewContext(source, context);
    return JSON.parse(JSON.stringify(context.ambertideParameters));
}

const parameterScriptFor = (table) => `globalThis.ambertideParameters = ${JSON.stringify(table)};\n`;

before(async () => {
    await access(frontendLibrary).catch(() => {
        throw new Error(`frontend library not found at ${frontendLibrary} (set AMBERTIDE_FRONTEND_JS)`);
    });
    const source = await readFile(parameterScript, "utf8").catch(() => {
        throw new Error(`parameter table not found at ${parameterScript} (build the plug-in, or set AMBERTIDE_PARAMETERS_JS)`);
    });
    parameterTable = loadParameterTable(source);
    browser = await chromium.launch({
        executablePath: chromiumPath,
        headless: true,
        args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
});

after(async () => {
    if (browser)
        await browser.close();
});

async function serve(context, library, parameters) {
    const files = {
        "/": [path.join(webDir, "index.html"), "text/html"],
        "/index.html": [path.join(webDir, "index.html"), "text/html"],
        "/js/juce/index.js": [frontendLibrary, "text/javascript"],
        "/js/juce/check_native_interop.js": [path.join(webDir, "js", "juce", "check_native_interop.js"), "text/javascript"],
        "/js/engine-view.js": [path.join(webDir, "js", "engine-view.js"), "text/javascript"],
        "/js/parameters.js": [parameterScript, "text/javascript"],
        "/assets/paper1.jpg": [path.join(webDir, "assets", "paper1.jpg"), "image/jpeg"],
        "/assets/muscles.png": [path.join(webDir, "assets", "muscles.png"), "image/png"],
    };
    await context.route("**/*", async (route) => {
        const url = new URL(route.request().url());
        if (url.origin !== ORIGIN)
            return route.abort();
        if (url.pathname === "/js/juce/index.js" && library === "bridgeless")
            return route.fulfill({ status: 200, contentType: "text/javascript", body: BRIDGELESS_LIBRARY });
        if (url.pathname === "/js/parameters.js" && parameters)
            return route.fulfill({ status: 200, contentType: "text/javascript", body: parameterScriptFor(parameters) });
        const entry = files[url.pathname];
        if (!entry)
            return route.fulfill({ status: 404, contentType: "text/plain", body: "not found" });
        return route.fulfill({ status: 200, contentType: entry[1], body: await readFile(entry[0]) });
    });
}

// Opens the page in a fresh browser context. With the bridge, waits until the page has
// received the answers to the initial-update requests of all its parameters. A parameter
// table given here replaces the build's for the page.
async function openPage({ bridge = true, manualFrames = false, library = "framework", parameters = null } = {}) {
    const context = await browser.newContext({ viewport: { width: 550, height: 530 } });
    await serve(context, library, parameters);
    const page = await context.newPage();
    const consoleMessages = [];
    const pageErrors = [];
    page.on("console", (message) => consoleMessages.push({ type: message.type(), text: message.text() }));
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.addInitScript(installNativeDouble, { manualFrames, noBridge: !bridge, parameters: parameterTable });
    await page.goto(ORIGIN + "/");
    if (bridge) {
        await page.waitForFunction((count) => window.__nativeSide.answered() === count, parameterTable.parameters.length);
        await settle(page);
    }
    return { page, context, consoleMessages, pageErrors };
}

async function withPage(options, body) {
    const session = await openPage(options);
    try {
        await body(session);
    } finally {
        await session.context.close();
    }
}

const settle = (page) => page.evaluate(() => window.__nativeSide.settle());
const hostSet = async (page, id, plain) => {
    await page.evaluate(([id, plain]) => window.__nativeSide.setFromHost(id, plain), [id, plain]);
    await settle(page);
};
const plainOf = (page, id) => page.evaluate((id) => window.__nativeSide.plain(id), id);
const normalisedOf = (page, id) => page.evaluate((id) => window.__nativeSide.normalised(id), id);
const nativeLog = (page) => page.evaluate(() => window.__nativeSide.log.slice());
const clearLog = (page) => page.evaluate(() => window.__nativeSide.clearLog());
const messagesFor = (page, id) => page.evaluate((id) =>
    window.__nativeSide.pageMessages.filter((m) => ["slider", "toggle", "comboBox"].some((kind) => m.eventId === `__juce__${kind}${id}`)), id);
const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const hasClass = (page, selector, name) => page.$eval(selector, (el, name) => el.classList.contains(name), name);
const vineOffset = (page, knob) => page.$eval(`#${knob} .knob-vine`, (el) => parseFloat(el.getAttribute("stroke-dashoffset")));
const activeOptions = (page, selector) => page.$$eval(selector, (els) => els.filter((el) => el.classList.contains("active")).map((el) => el.textContent));

async function centreOf(page, selector) {
    const box = await page.locator(selector).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function dragVertically(page, selector, dy) {
    const { x, y } = await centreOf(page, selector);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 7, y + dy / 2);
    await page.mouse.move(x - 5, y + dy);
    await page.mouse.up();
    await settle(page);
}

// Lets real animation frames run until every vine is within the loop's settling distance.
async function waitForVines(page) {
    let previous = null;
    for (let i = 0; i < 200; i++) {
        const now = await page.$$eval(".knob-vine", (els) => els.map((el) => el.getAttribute("stroke-dashoffset")).join());
        if (now === previous)
            return;
        previous = now;
        await page.waitForTimeout(100);
    }
    throw new Error("vines never settled");
}

// ---------------------------------------------------------------------------------------

const MARKUP_STATE = {
    texts: ["-40.0 dB", "0%", "400 ms", "8", "5.0 ct", "100%", "0.50 Hz", "50%"],
    offsets: ["39.25", "157", "82.78", "117.75", "94.2", "0", "117.75", "78.5"],
};

test("without the native bridge the page shows its starting state", async (t) => {
    const cases = [
        // The framework's library needs the bridge as it loads, so the page's script never runs.
        { library: "framework", warnings: [INTEROP_WARNING], libraryFails: true },
        // A library that does load lets the page's own guard speak as well.
        { library: "bridgeless", warnings: [INTEROP_WARNING, GUARD_WARNING], libraryFails: false },
    ];
    for (const c of cases) {
        await t.test(`${c.library} library`, () => withPage({ bridge: false, library: c.library }, async ({ page, consoleMessages, pageErrors }) => {
            const warningsSoFar = () => consoleMessages.filter((m) => m.type === "warning").map((m) => m.text);
            for (let i = 0; i < 50 && warningsSoFar().length < c.warnings.length; i++)
                await page.waitForTimeout(50);
            await page.waitForTimeout(100);
            const warnings = warningsSoFar();
            assert.deepEqual(warnings, c.warnings);
            assert.equal(pageErrors.length > 0, c.libraryFails, `page errors: ${pageErrors.join("; ")}`);

            const state = await page.evaluate((ids) => ({
                texts: ids.map((id) => document.querySelector(`#${id} .knob-value`).textContent),
                offsets: ids.map((id) => document.querySelector(`#${id} .knob-vine`).getAttribute("stroke-dashoffset")),
            }), KNOB_IDS);
            assert.deepEqual(state, MARKUP_STATE);
            assert.deepEqual(await activeOptions(page, ".mode-option"), ["Manual"]);
            assert.deepEqual(await activeOptions(page, ".lfo-shape-option"), ["Sin"]);
            assert.equal(await hasClass(page, "#threshold-knob", "disabled"), true);
            assert.equal(await hasClass(page, "#freeze-button", "active"), false);
            assert.equal(await hasClass(page, "#grain-particles", "active"), false);
            assert.equal(await hasClass(page, "#reverse-toggle", "active"), false);
            assert.equal(await text(page, "#header h1"), "Velmora Granular Freeze");
        }));
    }
});

test("the starting state follows the parameter table", () => {
    // A table unlike the plug-in's: other defaults, other choices. A page with texts or
    // options of its own would still show the plug-in's.
    const changed = JSON.parse(JSON.stringify(parameterTable));
    const row = (id) => changed.parameters.find((p) => p.id === id);
    Object.assign(row("THRESHOLD"), { defaultValue: -12.5 });
    Object.assign(row("MIX"), { defaultValue: 40 });
    Object.assign(row("GRAIN_COUNT"), { defaultValue: 13 });
    Object.assign(row("LFO_RATE"), { defaultValue: 2 });
    Object.assign(row("MODE"), { defaultValue: 1 });
    Object.assign(row("LFO_SHAPE"), { choices: ["Square", "Saw"], shortChoices: ["Sq", "Saw"], end: 1, defaultValue: 1 });

    return withPage({ bridge: false, parameters: changed }, async ({ page }) => {
        const texts = await page.evaluate((ids) => ids.map((id) => document.querySelector(`#${id} .knob-value`).textContent), KNOB_IDS);
        assert.deepEqual(texts, ["-12.5 dB", "0%", "400 ms", "13", "5.0 ct", "40%", "2.00 Hz", "50%"]);

        const options = (selector, attribute) => page.$$eval(selector, (els, attribute) =>
            els.map((el) => [el.textContent, el.getAttribute(attribute), el.classList.contains("active")]), attribute);
        assert.deepEqual(await options(".mode-option", "data-mode"), [["Manual", "0", false], ["Threshold", "1", true]]);
        assert.deepEqual(await options(".lfo-shape-option", "data-shape"), [["Sq", "0", false], ["Saw", "1", true]]);
    });
});

test("start-up shows every parameter's value from the plug-in", () => withPage({}, async ({ page, consoleMessages, pageErrors }) => {
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(consoleMessages.filter((m) => m.type === "warning" || m.type === "error"), []);

    const expected = {
        "threshold-knob": ["-40.0 dB", 1 / 3], "drift-knob": ["0%", 0], "grain-size-knob": ["400 ms", 350 / 950],
        "grain-count-knob": ["8", 0.2], "detune-knob": ["5.0 ct", 0.1], "mix-knob": ["100%", 1],
        "lfo-rate-knob": ["0.50 Hz", Math.pow(0.49 / 9.99, 0.4)], "lfo-depth-knob": ["50%", 0.5],
    };
    await waitForVines(page);
    for (const [knob, [valueText, position]] of Object.entries(expected)) {
        assert.equal(await text(page, `#${knob} .knob-value`), valueText, knob);
        // The loop stops within 0.0001 of the target position.
        const offset = await vineOffset(page, knob);
        assert.ok(Math.abs(offset - ARC * (1 - position)) <= ARC * 1e-4 + 1e-6, `${knob} vine at ${offset}`);
    }
    assert.deepEqual(await activeOptions(page, ".mode-option"), ["Manual"]);
    assert.deepEqual(await activeOptions(page, ".lfo-shape-option"), ["Sin"]);
    assert.equal(await hasClass(page, "#threshold-knob", "disabled"), true);
    assert.equal(await hasClass(page, "#freeze-button", "disabled"), false);
}));

test("freeze button follows the mode rules", () => withPage({}, async ({ page }) => {
    // Manual mode: each click flips FREEZE as one complete gesture.
    await page.click("#freeze-button");
    await settle(page);
    assert.equal(await plainOf(page, "FREEZE"), true);
    assert.equal(await hasClass(page, "#freeze-button", "active"), true);
    assert.equal(await hasClass(page, "#grain-particles", "active"), true);
    assert.deepEqual((await nativeLog(page)).map((e) => e.type), ["begin", "value", "end"]);

    await page.click("#freeze-button");
    await settle(page);
    assert.equal(await plainOf(page, "FREEZE"), false);
    assert.equal(await hasClass(page, "#freeze-button", "active"), false);
    assert.equal(await hasClass(page, "#grain-particles", "active"), false);

    // Threshold mode: the button is dimmed and ignores clicks.
    await page.click(".mode-option[data-mode='1']");
    await settle(page);
    assert.equal(await plainOf(page, "MODE"), 1);
    assert.equal(await hasClass(page, "#freeze-button", "disabled"), true);
    assert.equal(await hasClass(page, "#threshold-knob", "disabled"), false);
    await clearLog(page);
    await page.click("#freeze-button");
    await settle(page);
    assert.deepEqual(await messagesFor(page, "FREEZE"), []);
    assert.equal(await plainOf(page, "FREEZE"), false);
    assert.equal(await hasClass(page, "#freeze-button", "active"), false);

    // A freeze engaged by the plug-in still shows while the button is dimmed.
    await hostSet(page, "FREEZE", true);
    assert.equal(await hasClass(page, "#freeze-button", "active"), true);
    assert.equal(await hasClass(page, "#freeze-button", "disabled"), true);
    assert.equal(await hasClass(page, "#grain-particles", "active"), true);

    // Back in Manual mode the button is live again.
    await hostSet(page, "MODE", 0);
    assert.equal(await hasClass(page, "#freeze-button", "disabled"), false);
    assert.equal(await hasClass(page, "#threshold-knob", "disabled"), true);
    await page.click("#freeze-button");
    await settle(page);
    assert.equal(await plainOf(page, "FREEZE"), false);
}));

test("threshold knob is dimmed and locked in Manual mode", () => withPage({}, async ({ page }) => {
    assert.equal(await hasClass(page, "#threshold-knob", "disabled"), true);
    await clearLog(page);

    await dragVertically(page, "#threshold-knob .knob-visual", -80);
    await page.dblclick("#threshold-knob .knob-value");
    assert.equal(await page.$("#threshold-knob .knob-input"), null);
    assert.deepEqual(await messagesFor(page, "THRESHOLD"), []);
    assert.equal(await plainOf(page, "THRESHOLD"), -40);

    // Its value still follows the plug-in.
    await hostSet(page, "THRESHOLD", -12.34);
    assert.equal(await text(page, "#threshold-knob .knob-value"), "-12.3 dB");
}));

test("dragging a knob sets its position from the vertical distance", async (t) => {
    const cases = [
        { name: "100 px up from 0.2", knob: "grain-count-knob", start: 8, dy: -100, position: 0.7, text: "23" },
        { name: "100 px up from 0.2 on a percentage", knob: "drift-knob", start: 20, dy: -100, position: 0.7, text: "70%" },
        { name: "300 px up ends at the maximum", knob: "grain-size-knob", start: 400, dy: -300, position: 1, text: "1000 ms" },
        { name: "down past the minimum stays at 0", knob: "mix-knob", start: 30, dy: 150, position: 0, text: "0%" },
        { name: "small knob, 40 px up from 0.5", knob: "lfo-depth-knob", start: 50, dy: -40, position: 0.7, text: "70%" },
    ];
    for (const c of cases) {
        await t.test(c.name, () => withPage({}, async ({ page }) => {
            const param = KNOB_PARAM[c.knob];
            await hostSet(page, param, c.start);
            await clearLog(page);

            await dragVertically(page, `#${c.knob} .knob-visual`, c.dy);

            const sent = (await messagesFor(page, param)).filter((m) => m.payload.eventType === "valueChanged");
            assert.ok(sent.length >= 1, "the drag sends values");
            const last = await page.evaluate(([id, v]) => window.__nativeSide.toNormalised(id, v), [param, sent.at(-1).payload.value]);
            assert.ok(Math.abs(last - c.position) < 1e-6, `last value sent sits at ${last}`);
            assert.ok(Math.abs(await normalisedOf(page, param) - c.position) < 1e-6);

            const gestures = (await nativeLog(page)).filter((e) => e.type !== "value");
            assert.deepEqual(gestures, [{ id: param, type: "begin" }, { id: param, type: "end" }]);
            assert.equal(await text(page, `#${c.knob} .knob-value`), c.text);
        }));
    }
});

test("typing a value sets the parameter", async (t) => {
    const cases = [
        { name: "below the range clamps to the minimum", knob: "threshold-knob", mode: 1, prefill: "-40.0", type: "-75", key: "Enter", plain: -60, text: "-60.0 dB" },
        { name: "letters change nothing", knob: "drift-knob", prefill: "0", type: "abc", key: "Enter", plain: 0, text: "0%", sends: false },
        { name: "the rate follows its skewed scale", knob: "lfo-rate-knob", prefill: "0.50", type: "5", key: "Enter", plain: 5, text: "5.00 Hz" },
        { name: "a fraction of grains becomes whole", knob: "grain-count-knob", prefill: "8", type: "12.6", key: "Enter", plain: 13, text: "13" },
        { name: "a trailing unit is ignored", knob: "mix-knob", prefill: "100", type: "50%", key: "Enter", plain: 50, text: "50%" },
        { name: "above the range clamps to the maximum", knob: "grain-size-knob", prefill: "400", type: "5000", key: "Enter", plain: 1000, text: "1000 ms" },
        { name: "Escape discards the entry", knob: "detune-knob", prefill: "5.0", type: "20", key: "Escape", plain: 5, text: "5.0 ct", sends: false },
        { name: "losing focus commits an edited value", knob: "detune-knob", prefill: "5.0", type: "12.5", key: "blur", plain: 12.5, text: "12.5 ct" },
    ];
    for (const c of cases) {
        await t.test(c.name, () => withPage({}, async ({ page }) => {
            const param = KNOB_PARAM[c.knob];
            if (c.mode !== undefined)
                await hostSet(page, "MODE", c.mode);
            await clearLog(page);

            await page.dblclick(`#${c.knob} .knob-value`);
            const field = await page.evaluate((knob) => {
                const valueText = document.querySelector(`#${knob} .knob-value`);
                const input = valueText.nextElementSibling;
                return {
                    isField: input !== null && input.tagName === "INPUT" && input.classList.contains("knob-input"),
                    value: input && input.value,
                    focused: document.activeElement === input,
                    selected: input && input.selectionStart === 0 && input.selectionEnd === input.value.length,
                    valueTextHidden: getComputedStyle(valueText).display === "none",
                };
            }, c.knob);
            assert.deepEqual(field, { isField: true, value: c.prefill, focused: true, selected: true, valueTextHidden: true });

            await page.keyboard.type(c.type);
            if (c.key === "blur")
                await page.click("#header");
            else
                await page.keyboard.press(c.key);
            await settle(page);

            assert.equal(await page.$(".knob-input"), null, "the field is gone");
            assert.equal(await page.$eval(`#${c.knob} .knob-value`, (el) => getComputedStyle(el).display !== "none"), true);
            assert.ok(Math.abs(await plainOf(page, param) - c.plain) < 1e-4, `${param} is ${await plainOf(page, param)}`);
            assert.equal(await text(page, `#${c.knob} .knob-value`), c.text);
            const sent = (await messagesFor(page, param)).filter((m) => m.payload.eventType === "valueChanged");
            assert.equal(sent.length, c.sends === false ? 0 : 1);
            // Typed values are not drags: no gesture is opened.
            assert.deepEqual((await nativeLog(page)).filter((e) => e.type !== "value"), []);
        }));
    }
});

// Opens the value field of a knob, optionally types into it, and checks it is open.
async function openField(page, knob, typed = null) {
    await page.dblclick(`#${knob} .knob-value`);
    assert.equal(await page.$eval(`#${knob} .knob-value + .knob-input`, (el) => document.activeElement === el), true, `${knob} field has focus`);
    if (typed !== null)
        await page.keyboard.type(typed);
}

test("a value field the user did not edit changes nothing", async (t) => {
    // Values from the host; the percentages show rounded (12.3 as 12%), so a field that
    // sent back the text it started with would move them.
    const knobs = [
        ["threshold-knob", -12.34], ["drift-knob", 12.3], ["grain-size-knob", 400.4], ["grain-count-knob", 9],
        ["detune-knob", 12.34], ["mix-knob", 12.3], ["lfo-rate-knob", 0.505], ["lfo-depth-knob", 12.3],
    ];
    const closings = [
        ["a click elsewhere", (page) => page.click("#header")],
        ["Enter", (page) => page.keyboard.press("Enter")],
        ["Tab", (page) => page.keyboard.press("Tab")],
    ];
    for (const [how, close] of closings) {
        await t.test(`closed with ${how}`, () => withPage({}, async ({ page }) => {
            await hostSet(page, "MODE", 1); // the threshold knob takes input in Threshold mode
            for (const [knob, value] of knobs)
                await hostSet(page, KNOB_PARAM[knob], value);
            const before = await page.evaluate((ids) => ids.map((id) => window.__nativeSide.plain(id)), knobs.map(([knob]) => KNOB_PARAM[knob]));
            await clearLog(page);

            for (const [knob] of knobs) {
                const shown = await text(page, `#${knob} .knob-value`);
                await openField(page, knob);
                await close(page);
                await settle(page);
                assert.equal(await page.$(".knob-input"), null, `${knob}: the field is gone`);
                assert.equal(await text(page, `#${knob} .knob-value`), shown, `${knob} shows what it showed`);
            }

            const after = await page.evaluate((ids) => ids.map((id) => window.__nativeSide.plain(id)), knobs.map(([knob]) => KNOB_PARAM[knob]));
            assert.deepEqual(after, before);
            assert.deepEqual(await nativeLog(page), [], "nothing reached the plug-in");
        }));
    }
});

test("any other interaction closes an open value field first", async (t) => {
    // field: the knob whose field is open; typed: what the user typed into it (null: nothing).
    // act: what the user does next; then every listed parameter must hold its value.
    const cases = [
        {
            name: "dragging the same knob: the drag stays",
            field: "detune-knob", start: { DETUNE: 2 }, typed: null,
            act: (page) => dragVertically(page, "#detune-knob .knob-visual", -40), // 0.04 -> 0.24 of 0..50
            expect: { DETUNE: 12 }, texts: { "detune-knob": "12.0 ct" },
        },
        {
            name: "dragging another knob leaves the untouched field's value alone",
            field: "drift-knob", start: { DRIFT: 12.3, MIX: 50 }, typed: null,
            act: (page) => dragVertically(page, "#mix-knob .knob-visual", -40),
            expect: { DRIFT: 12.3, MIX: 70 }, texts: { "drift-knob": "12%", "mix-knob": "70%" },
        },
        {
            name: "dragging another knob commits what was typed",
            field: "drift-knob", start: { DRIFT: 10, MIX: 50 }, typed: "40",
            act: (page) => dragVertically(page, "#mix-knob .knob-visual", -40),
            expect: { DRIFT: 40, MIX: 70 }, texts: { "drift-knob": "40%", "mix-knob": "70%" },
        },
        {
            name: "a click on the freeze button commits what was typed",
            field: "lfo-depth-knob", start: { LFO_DEPTH: 50, FREEZE: false }, typed: "25",
            act: (page) => page.click("#freeze-button"),
            expect: { LFO_DEPTH: 25, FREEZE: true }, texts: { "lfo-depth-knob": "25%" },
        },
        {
            name: "a click on a selector leaves the untouched field's value alone",
            field: "mix-knob", start: { MIX: 12.3, LFO_SHAPE: 0 }, typed: null,
            act: (page) => page.click(".lfo-shape-option[data-shape='2']"),
            expect: { MIX: 12.3, LFO_SHAPE: 2 }, texts: { "mix-knob": "12%" },
        },
        {
            name: "opening another knob's field commits what was typed in the first",
            field: "mix-knob", start: { MIX: 100, DRIFT: 0 }, typed: "60",
            act: async (page) => {
                await page.dblclick("#drift-knob .knob-value");
                assert.equal(await page.$$eval(".knob-input", (els) => els.length), 1, "one field at a time");
                await page.keyboard.press("Escape");
            },
            expect: { MIX: 60, DRIFT: 0 }, texts: { "mix-knob": "60%", "drift-knob": "0%" },
        },
    ];
    for (const c of cases) {
        await t.test(c.name, () => withPage({}, async ({ page }) => {
            for (const [id, value] of Object.entries(c.start))
                await hostSet(page, id, value);
            const exact = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, window.__nativeSide.plain(id)])), Object.keys(c.start));
            await openField(page, c.field, c.typed);
            await c.act(page);
            await settle(page);

            assert.equal(await page.$(".knob-input"), null, "the field is gone");
            // A later click elsewhere must not bring anything back.
            await page.click("#header");
            await settle(page);
            for (const [id, value] of Object.entries(c.expect)) {
                const now = await plainOf(page, id);
                // Untouched values stay bit for bit; dragged and typed ones land on the range's steps.
                if (typeof value === "number" && value !== c.start[id])
                    assert.ok(Math.abs(now - value) < 1e-4, `${id} is ${now}, expected ${value}`);
                else
                    assert.equal(now, typeof value === "number" ? exact[id] : value, id);
            }
            for (const [knob, shown] of Object.entries(c.texts))
                assert.equal(await text(page, `#${knob} .knob-value`), shown, knob);
        }));
    }

    await t.test("a drag shows its value while the mouse is still down", () => withPage({}, async ({ page }) => {
        await hostSet(page, "DETUNE", 2);
        await openField(page, "detune-knob");
        const { x, y } = await centreOf(page, "#detune-knob .knob-visual");
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.move(x, y - 40);
        await settle(page);
        assert.equal(await page.$(".knob-input"), null, "the field closed when the drag began");
        assert.equal(await page.$eval("#detune-knob .knob-value", (el) => getComputedStyle(el).display !== "none"), true);
        assert.equal(await text(page, "#detune-knob .knob-value"), "12.0 ct");
        await page.mouse.up();
        await settle(page);
        assert.deepEqual((await nativeLog(page)).filter((e) => e.type !== "value"), [{ id: "DETUNE", type: "begin" }, { id: "DETUNE", type: "end" }]);
    }));
});

test("the page offers no browser menu", async (t) => {
    // Recorded after the page's own handlers have run.
    const watchMenus = (page) => page.evaluate(() => {
        window.__menus = [];
        window.addEventListener("contextmenu", (event) => window.__menus.push(event.defaultPrevented));
    });
    const targets = ["#header", "#freeze-button", "#mix-knob .knob-visual", "#drift-knob .knob-value", ".mode-option[data-mode='1']", "#lfo-group"];

    await t.test("on every part of the page, and in an open value field", () => withPage({}, async ({ page }) => {
        await watchMenus(page);
        for (const selector of targets)
            await page.click(selector, { button: "right" });
        await openField(page, "mix-knob");
        await page.click("#mix-knob .knob-input", { button: "right" });
        assert.deepEqual(await page.evaluate(() => window.__menus), targets.map(() => true).concat([true]));
    }));

    await t.test("even when the page's script could not start", () => withPage({ bridge: false }, async ({ page }) => {
        await watchMenus(page);
        for (const selector of targets)
            await page.click(selector, { button: "right" });
        assert.deepEqual(await page.evaluate(() => window.__menus), targets.map(() => true));
    }));
});

test("an open value field holds incoming values back until it closes", () => withPage({}, async ({ page }) => {
    await page.dblclick("#mix-knob .knob-value");
    await hostSet(page, "MIX", 30);
    assert.equal(await text(page, "#mix-knob .knob-value"), "100%");
    await page.keyboard.press("Escape");
    assert.equal(await text(page, "#mix-knob .knob-value"), "30%");
    assert.equal(await plainOf(page, "MIX"), 30);
}));

test("selectors send the chosen index and show it when it comes back", async (t) => {
    const cases = [
        { click: ".lfo-shape-option[data-shape='1']", param: "LFO_SHAPE", plain: 1, options: ".lfo-shape-option", active: ["Tri"] },
        { click: ".lfo-shape-option[data-shape='2']", param: "LFO_SHAPE", plain: 2, options: ".lfo-shape-option", active: ["Rnd"] },
        { click: ".mode-option[data-mode='1']", param: "MODE", plain: 1, options: ".mode-option", active: ["Threshold"] },
        { click: "#reverse-toggle", param: "REVERSE", plain: true, options: "#reverse-toggle", active: ["Reverse"] },
    ];
    for (const c of cases) {
        await t.test(`${c.param} via ${c.click}`, () => withPage({}, async ({ page }) => {
            await clearLog(page);
            await page.click(c.click);
            await settle(page);
            assert.equal(await plainOf(page, c.param), c.plain);
            assert.deepEqual(await activeOptions(page, c.options), c.active);
            assert.deepEqual((await nativeLog(page)).map((e) => e.type), ["begin", "value", "end"]);
        }));
    }

    await t.test("choice index as sent, and changes from the plug-in", () => withPage({}, async ({ page }) => {
        await clearLog(page);
        await page.click(".lfo-shape-option[data-shape='1']");
        await settle(page);
        const sent = (await messagesFor(page, "LFO_SHAPE")).map((m) => m.payload);
        assert.deepEqual(sent, [{ eventType: "valueChanged", value: 0.5 }]);

        await hostSet(page, "LFO_SHAPE", 2);
        assert.deepEqual(await activeOptions(page, ".lfo-shape-option"), ["Rnd"]);
        await hostSet(page, "REVERSE", true);
        assert.equal(await hasClass(page, "#reverse-toggle", "active"), true);
        await page.click("#reverse-toggle");
        await settle(page);
        assert.equal(await plainOf(page, "REVERSE"), false);
        assert.equal(await hasClass(page, "#reverse-toggle", "active"), false);
    }));
});

test("changes from the plug-in update value texts at once", () => withPage({ manualFrames: true }, async ({ page }) => {
    const cases = [
        ["THRESHOLD", -12.34, "threshold-knob", "-12.3 dB"],
        ["DRIFT", 33.3, "drift-knob", "33%"],
        ["GRAIN_SIZE", 725, "grain-size-knob", "725 ms"],
        ["GRAIN_COUNT", 17, "grain-count-knob", "17"],
        ["DETUNE", 12.5, "detune-knob", "12.5 ct"],
        ["MIX", 49.6, "mix-knob", "50%"],
        ["LFO_RATE", 2.5, "lfo-rate-knob", "2.50 Hz"],
        ["LFO_DEPTH", 12.3, "lfo-depth-knob", "12%"],
    ];
    const framesBefore = await page.evaluate(() => window.__frames.requested());
    for (const [param, plain, knob, expected] of cases) {
        await hostSet(page, param, plain);
        // No animation frame has run, yet the text is already there.
        assert.equal(await text(page, `#${knob} .knob-value`), expected, param);
    }
    assert.equal(await page.evaluate(() => window.__frames.requested()), framesBefore, "the running loop is reused");
}));

test("vines glide 15% of the way per frame and then stop", () => withPage({ manualFrames: true }, async ({ page }) => {
    const step = () => page.evaluate(() => window.__frames.step());
    const pending = () => page.evaluate(() => window.__frames.pending());

    // The initial values arrived after set-up: texts are there at once, vines start from 0.
    assert.equal(await text(page, "#mix-knob .knob-value"), "100%");
    assert.ok(Math.abs(await vineOffset(page, "mix-knob") - ARC) < 1e-9);
    assert.equal(await pending(), 1);
    let frames = 0;
    while (await pending() > 0 && frames < 1000) {
        await step();
        frames++;
    }
    assert.ok(frames > 10 && frames < 1000, `initial glide took ${frames} frames`);

    const start = 1 - (await vineOffset(page, "mix-knob")) / ARC;
    assert.ok(Math.abs(start - 1) <= 1e-4);

    await hostSet(page, "MIX", 20);
    assert.equal(await text(page, "#mix-knob .knob-value"), "20%");
    assert.equal(await pending(), 1, "a change starts the loop");
    assert.ok(Math.abs(1 - (await vineOffset(page, "mix-knob")) / ARC - start) < 1e-12, "the vine waits for the frame");

    const target = 0.2;
    let current = start;
    let updating = 0;
    for (;;) {
        assert.equal(await pending(), 1);
        await step();
        if (Math.abs(target - current) <= 1e-4)
            break;
        current += (target - current) * 0.15;
        updating++;
        const offset = await vineOffset(page, "mix-knob");
        assert.ok(Math.abs(offset - ARC * (1 - current)) < 1e-9, `frame ${updating}: ${offset}`);
        assert.ok(updating < 200);
    }
    assert.equal(await pending(), 0, "the loop stops once settled");
    assert.equal(updating, Math.ceil(Math.log(1e-4 / Math.abs(target - start)) / Math.log(0.85)));
    // The vine stays where the last step left it, short of the exact target.
    const last = await vineOffset(page, "mix-knob");
    assert.notEqual(last, ARC * (1 - target));
    assert.ok(Math.abs(last - ARC * (1 - target)) <= ARC * 1e-4);
}));

test("layout, images and a screenshot at 550 by 530", () => withPage({}, async ({ page }) => {
    const box = (selector) => page.locator(selector).boundingBox();
    const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) <= 1, `${what}: ${actual} vs ${expected}`);

    const header = await box("#header");
    near(header.y, 0, "header top"); near(header.height, 50, "header height"); near(header.width, 550, "header width");
    const mode = await box("#mode-toggle-container");
    near(mode.y, 65, "mode top"); near(mode.x + mode.width / 2, 275, "mode centre");
    const reverse = await box("#reverse-container");
    near(reverse.y, 140, "reverse top"); near(reverse.x + reverse.width / 2, 275, "reverse centre");
    for (const selector of ["#freeze-button", "#grain-particles"]) {
        const b = await box(selector);
        near(b.x + b.width / 2, 275, `${selector} x`); near(b.y + b.height / 2, 240, `${selector} y`);
    }
    near((await box("#freeze-button")).width, 140, "freeze width");
    near((await box("#grain-particles")).width, 160, "particles width");
    const row = await box("#knobs-container");
    near(row.y, 320, "knob row top"); near(row.x, 10, "knob row left"); near(row.width, 530, "knob row width");
    const lfo = await box("#lfo-group");
    near(lfo.y, 430, "LFO group top"); near(lfo.x + lfo.width / 2, 275, "LFO group centre");
    assert.ok(lfo.y + lfo.height <= 530, "LFO group fits the page");
    near((await box("#mix-knob .knob-visual")).width, 60, "large knob");
    near((await box("#lfo-rate-knob .knob-visual")).width, 42, "small knob");

    const looks = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        const centre = document.elementFromPoint(275, 240);
        return {
            overlayPointer: style("#anatomy-overlay").pointerEvents,
            overlayBlend: style("#anatomy-overlay").mixBlendMode,
            overlayOpacity: style("#anatomy-overlay").opacity,
            centreIsButton: document.getElementById("freeze-button").contains(centre),
            headerCase: style("#header h1").textTransform,
            shapeCase: style(".lfo-shape-option").textTransform,
            smallLabelCase: style("#lfo-rate-knob .knob-label").textTransform,
            selectable: style("body").userSelect,
            font: style("body").fontFamily,
        };
    });
    assert.deepEqual(looks, {
        overlayPointer: "none", overlayBlend: "multiply", overlayOpacity: "0.28", centreIsButton: true,
        headerCase: "uppercase", shapeCase: "none", smallLabelCase: "uppercase", selectable: "none",
        font: "Georgia, \"Times New Roman\", serif",
    });

    const images = await page.evaluate(() => Promise.all(["assets/paper1.jpg", "assets/muscles.png"].map((src) =>
        new Promise((resolve) => {
            const image = new Image();
            image.onload = () => resolve([image.naturalWidth, image.naturalHeight]);
            image.onerror = () => resolve(null);
            image.src = src;
        }))));
    assert.deepEqual(images, [[964, 598], [618, 850]]);

    await waitForVines(page);
    await mkdir(path.dirname(screenshotPath), { recursive: true });
    await page.screenshot({ path: screenshotPath, animations: "disabled" });
}));

// ---- The live view ----

const RING = 384000;
const CAPTURE = { left: 12, top: 108, width: 180, height: 200 };
const STATE = { left: 358, top: 108, width: 180, height: 200 };

function engineState(fields = {}) {
    return {
        frozen: false, automatic: false, fade: 0, levelDb: -120, thresholdDb: -40,
        writePosition: 0, capturedLength: RING, ringLength: RING,
        grainPositions: [], grainWeights: [], grainReverse: [], grainSlots: [], ...fields,
    };
}

// What the plug-in sends, delivered as its web view delivers native events.
const emitFromEngine = (page, eventId, payload) =>
    page.evaluate(([eventId, json]) => window.__JUCE__.backend.emitByBackend(eventId, json), [eventId, JSON.stringify(payload)]);

function fullOverview(bucketValue) {
    const buckets = [...Array(512).keys()];
    return { full: true, bucketCount: 512, buckets, lows: buckets.map((b) => -bucketValue(b)), highs: buckets.map(bucketValue) };
}

// The canvas's pixels as [r, g, b, a] by (x, y) in page coordinates.
async function pixelsOf(page, id) {
    const { width, height, data } = await page.$eval(`#${id}`, (canvas) => {
        const image = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
        return { width: canvas.width, height: canvas.height, data: Array.from(image.data) };
    });
    const origin = id === "capture-view" ? CAPTURE : STATE;
    return (x, y) => {
        const i = ((Math.round(y) - origin.top) * width + (Math.round(x) - origin.left)) * 4;
        return data.slice(i, i + 4);
    };
}

const isVine = ([r, g, b, a]) => a > 100 && g > r + 15 && g > b;
const isAmber = ([r, g, b, a]) => a > 100 && r > g + 25 && g > b + 25;
const isInk = ([r, g, b, a]) => a > 195 && r < 110 && g < 100 && b < 90; // ink over the panel

// The columns of a canvas row band, inside its panel's edge, where a test holds.
async function columnsWhere(page, id, yFrom, yTo, test) {
    const at = await pixelsOf(page, id);
    const origin = id === "capture-view" ? CAPTURE : STATE;
    const columns = [];
    for (let x = origin.left + 2; x < origin.left + origin.width - 2; x++)
        for (let y = yFrom; y <= yTo; y++)
            if (test(at(x, y))) { columns.push(x); break; }
    return columns;
}

async function drawn(page, events) {
    for (const [eventId, payload] of events)
        await emitFromEngine(page, eventId, payload);
    await page.evaluate(() => window.__frames.step());
}

test("the page asks for the whole overview when it starts", () => withPage({}, async ({ page }) => {
    const asked = await page.evaluate(() => window.__nativeSide.pageMessages.filter((m) => m.eventId === "engineViewReady").length);
    assert.equal(asked, 1);
}));

test("the live view tells a freeze by hand from one by the threshold, and shows the fade", async (t) => {
    const lamp = { x: STATE.left + 24, y: STATE.top + 42 };
    const cases = [
        { name: "live", state: { frozen: false, fade: 0 }, lamp: (p) => !isVine(p) && !isAmber(p) },
        { name: "frozen by hand", state: { frozen: true, fade: 1 }, lamp: isVine },
        { name: "frozen by the threshold", state: { frozen: true, automatic: true, fade: 1 }, lamp: isAmber },
        { name: "by the threshold, fading out", state: { frozen: false, automatic: true, fade: 0.5 }, lamp: ([r, g, b, a]) => a > 50 && r > b },
    ];
    for (const c of cases) {
        await t.test(c.name, () => withPage({ manualFrames: true }, async ({ page }) => {
            await drawn(page, [["engineState", engineState(c.state)]]);
            const at = await pixelsOf(page, "state-view");
            assert.ok(c.lamp(at(lamp.x, lamp.y)), `lamp pixel ${at(lamp.x, lamp.y)}`);
        }));
    }

    await t.test("a half faded cloud fills the lamp half as strongly as a full one", () => withPage({ manualFrames: true }, async ({ page }) => {
        const alphaAt = async (fade) => {
            await drawn(page, [["engineState", engineState({ frozen: true, fade })]]);
            return (await pixelsOf(page, "state-view"))(lamp.x, lamp.y);
        };
        const full = await alphaAt(1), half = await alphaAt(0.5);
        assert.ok(half[1] < full[1] - 20 || half[3] < full[3] - 20, `half ${half} full ${full}`);
    }));
});

test("the level meter shows the level against the threshold mark", () => withPage({ manualFrames: true }, async ({ page }) => {
    const meterLeft = STATE.left + 8, meterWidth = STATE.width - 16;
    const xOf = (db) => meterLeft + meterWidth * (db + 60) / 60;
    const meterY = STATE.top + STATE.height - 30 + 4;

    await drawn(page, [["engineState", engineState({ automatic: true, levelDb: -45, thresholdDb: -20 })]]);
    const inked = await columnsWhere(page, "state-view", meterY, meterY, isInk);
    assert.ok(Math.abs(Math.max(...inked) - xOf(-45)) <= 2, `level ends at ${Math.max(...inked)}, expected ${xOf(-45)}`);

    // The threshold's mark: an amber notch above the meter.
    const marks = await columnsWhere(page, "state-view", meterY - 9, meterY - 6, isAmber);
    const centre = (marks[0] + marks[marks.length - 1]) / 2;
    assert.ok(Math.abs(centre - xOf(-20)) <= 2, `threshold mark at ${centre}, expected ${xOf(-20)}`);

    // Moving the threshold moves the mark.
    await drawn(page, [["engineState", engineState({ automatic: true, levelDb: -45, thresholdDb: -50 })]]);
    const moved = await columnsWhere(page, "state-view", meterY - 9, meterY - 6, isAmber);
    assert.ok(Math.abs((moved[0] + moved[moved.length - 1]) / 2 - xOf(-50)) <= 2);
}));

test("the capture shows the overview, newest at the right, and grains where they read", () => withPage({ manualFrames: true }, async ({ page }) => {
    // The whole ring in a strip, the last quarter of it large below.
    const waveLeft = CAPTURE.left + 6, waveWidth = 168;
    const strip = { top: CAPTURE.top + 22, bottom: CAPTURE.top + 56 };
    const zoom = { top: CAPTURE.top + 66, bottom: CAPTURE.top + 192 };
    const bucketLength = RING / 512;
    // Where a ring index sits in a view of the last span samples: its distance behind the newest sample, from the right.
    const xOf = (index, writePosition, span = RING) =>
        waveLeft + waveWidth - (((writePosition - 1 - index) % RING + RING) % RING + 0.5) * waveWidth / span;
    const loudRow = (strip.top + strip.bottom) / 2 - 12;

    // One loud bucket, the rest silent.
    const loud = 100;
    const writePosition = 300000;
    await drawn(page, [["engineState", engineState({ writePosition, overview: fullOverview((b) => (b === loud ? 900 : 0)) })]]);
    const tall = await columnsWhere(page, "capture-view", loudRow, loudRow, isInk);
    const expected = xOf((loud + 0.5) * bucketLength, writePosition);
    assert.ok(tall.length > 0 && tall.every((x) => Math.abs(x - expected) <= 2), `loud columns ${tall}, expected near ${expected}`);

    // A small update moves only what it names.
    const update = { full: false, bucketCount: 512, buckets: [loud, 390], lows: [0, -900], highs: [0, 900] };
    await drawn(page, [["engineState", engineState({ writePosition, overview: update })]]);
    const moved = await columnsWhere(page, "capture-view", loudRow, loudRow, isInk);
    const expectedMoved = xOf(390.5 * bucketLength, writePosition);
    assert.ok(moved.length > 0 && moved.every((x) => Math.abs(x - expectedMoved) <= 2), `columns ${moved}, expected near ${expectedMoved}`);

    // Grains: a seed at each read position in the large view, in the freeze's colour.
    const grains = [writePosition - 1000, writePosition - 40000, writePosition - 90000];
    const zoomX = (position) => xOf(position, writePosition, RING / 4);
    await drawn(page, [["engineState", engineState({
        frozen: true, fade: 1, writePosition,
        grainPositions: grains, grainWeights: [1000, 1000, 1000], grainReverse: [false, true, false], grainSlots: [0, 3, 6],
    })]]);
    const seeds = await columnsWhere(page, "capture-view", zoom.top, zoom.bottom, isVine);
    for (const position of grains)
        assert.ok(seeds.some((c) => Math.abs(c - zoomX(position)) <= 1), `a grain near ${zoomX(position)}; vine columns ${seeds}`);
    assert.ok(seeds.every((c) => grains.some((g) => Math.abs(c - zoomX(g)) <= 14)), `nothing else: ${seeds}`);
}));

test("the live view draws only when something arrives, and never while hidden", () => withPage({ manualFrames: true }, async ({ page }) => {
    const frames = () => page.evaluate(() => window.__frames.pending());
    const drawCount = () => page.$eval("#capture-view", (canvas) => canvas.width);

    // Whatever the knobs' vines still had to do at start-up runs out first.
    await page.evaluate(() => { for (let i = 0; i < 500 && window.__frames.pending() > 0; i++) window.__frames.step(); });
    assert.equal(await frames(), 0, "nothing waits for a frame with nothing new");

    await emitFromEngine(page, "engineState", engineState());
    await emitFromEngine(page, "engineState", engineState({ levelDb: -10 }));
    assert.equal(await frames(), 1, "changes between two frames are drawn once");
    await page.evaluate(() => window.__frames.step());
    assert.equal(await frames(), 0);
    assert.ok(await drawCount() > 0);

    // Hidden: nothing is asked for, whatever arrives.
    await page.evaluate(() => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
        document.dispatchEvent(new Event("visibilitychange"));
    });
    await emitFromEngine(page, "engineState", engineState({ frozen: true, fade: 1 }));
    assert.equal(await frames(), 0, "no frame while hidden");

    // Shown again: the latest state is drawn.
    await page.evaluate(() => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
        document.dispatchEvent(new Event("visibilitychange"));
    });
    assert.equal(await frames(), 1);
    await page.evaluate(() => window.__frames.step());
    const at = await pixelsOf(page, "state-view");
    assert.ok(isVine(at(STATE.left + 24, STATE.top + 42)));
}));

test("particles animate only while they can be seen", () => withPage({}, async ({ page }) => {
    const running = () => page.evaluate(() => document.getAnimations().filter((a) => a instanceof CSSAnimation && a.playState === "running").length);
    assert.equal(await running(), 0, "an idle page runs no animation");

    await page.click("#freeze-button");
    await settle(page);
    assert.ok(await hasClass(page, "#grain-particles", "active"));
    assert.ok(await running() >= 6, "the particles float while frozen");

    await page.click("#freeze-button");
    await settle(page);
    await page.waitForFunction(() => document.getElementById("grain-particles").classList.contains("resting"));
    assert.equal(await page.$eval("#grain-particles", (el) => getComputedStyle(el).opacity), "0");
    assert.equal(await running(), 0, "they rest once faded out");
}));
