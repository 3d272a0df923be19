// Development aid, not a test: opens a page in headless Chromium over its debugging
// protocol, waits, evaluates an expression, prints its value and saves a screenshot.
// Unlike chromium --screenshot it waits for frames (the catalogue) to load.
//   node --experimental-websocket tests/ui/shot.js URL WAITMS EXPR [out.png] [width height]
// Serve the harness (tests/ui/make-harness.sh DIR) over http on 127.0.0.1 when the
// page shows the simulator's catalogue, so both sides are loopback.
const { spawn } = require('child_process');
const [url, wait, expr, png, w, h] = process.argv.slice(2);
const port = 9333 + Math.floor(Math.random() * 500);
const chrome = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--hide-scrollbars',
  `--remote-debugging-port=${port}`, `--window-size=${w || 1024},${h || 670}`, 'about:blank'], { stdio: 'ignore' });
const sleep = ms => new Promise(r => setTimeout(r, ms));
(async () => {
  let targets;
  for (let i = 0; i < 50; i++) { try { targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json(); break; } catch (e) { await sleep(200); } }
  const page = targets.find(t => t.type === 'page');
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  let id = 0; const pending = new Map();
  ws.onmessage = ev => { const m = JSON.parse(ev.data); if (m.id && pending.has(m.id)) { pending.get(m.id)(m); pending.delete(m.id); }
    else if (m.method === 'Runtime.consoleAPICalled') console.log('console:', m.params.args.map(a => a.value).join(' '));
    else if (m.method === 'Runtime.exceptionThrown') console.log('exception:', JSON.stringify(m.params.exceptionDetails.exception && m.params.exceptionDetails.exception.description || m.params.exceptionDetails.text)); };
  await new Promise(r => ws.onopen = r);
  const send = (method, params = {}) => new Promise(r => { const i = ++id; pending.set(i, r); ws.send(JSON.stringify({ id: i, method, params })); });
  await send('Runtime.enable'); await send('Page.enable');
  await send('Emulation.setDeviceMetricsOverride', { width: +(w || 1024), height: +(h || 670), deviceScaleFactor: 1, mobile: false });
  await send('Page.navigate', { url });
  await sleep(+wait);
  if (expr) { const r = await send('Runtime.evaluate', { expression: expr, returnByValue: true, awaitPromise: true }); console.log('result:', JSON.stringify(r.result.result.value !== undefined ? r.result.result.value : r.result)); }
  await sleep(300);
  if (png) { const s = await send('Page.captureScreenshot', { format: 'png' }); require('fs').writeFileSync(png, Buffer.from(s.result.data, 'base64')); }
  ws.close(); chrome.kill(); process.exit(0);
})().catch(e => { console.error(e); chrome.kill(); process.exit(1); });
