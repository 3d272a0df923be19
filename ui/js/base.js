/* The main window's page, first part: the namespace the page's parts share, the
 * calls into the program and the small DOM helpers.
 *
 * The page is plain scripts loaded in order (logic.js, then base, chrome, account,
 * catalogue, the three task-list parts, settings, status bar, page functions); each
 * part adds its object to `window.ZantUi` and finds the others there when it runs,
 * not when it loads.
 *
 * The seven script objects answer queries synchronously; actions return at once and
 * their effect comes back through the page functions (page.js). Everything from
 * outside (song names, error texts, hints) goes into the DOM as text, never as
 * markup. */
(function () {
    'use strict';
    var L = window.ZantLogic;
    var $id = function (id) { return document.getElementById(id); };

    /* ---------- calls into the program ---------- */

    // One call of a script object; a missing object (page opened outside the
    // program) or a thrown error gives `fallback` and is logged, never raised.
    function call(obj, fn, args, fallback) {
        try {
            var o = window[obj];
            if (!o || typeof o[fn] !== 'function') return fallback;
            return o[fn].apply(o, args || []);
        } catch (e) {
            if (window.console) console.warn(obj + '.' + fn + ' failed: ' + e);
            return fallback;
        }
    }

    // Writes only what changed: progress reports come ten times a second per task.
    // A lone text node takes the new text in place: replacing it (textContent)
    // would rebuild its part of the layout tree and lay out more of the page.
    function setText(node, text) {
        var t = node.firstChild;
        if (t && t === node.lastChild && t.nodeType === 3) { if (t.data !== text) t.data = text; }
        else if (node.textContent !== text) node.textContent = text;
    }
    function setAttr(node, name, value) { if (node.getAttribute(name) !== value) node.setAttribute(name, value); }

    function el(tag, cls, text) {
        var e = document.createElement(tag);
        if (cls) e.className = cls;
        if (text != null) e.textContent = text;
        return e;
    }
    function icon(name) {
        var svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
        svg.setAttribute('class', 'i');
        var use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
        use.setAttribute('href', '#i-' + name);
        svg.appendChild(use);
        return svg;
    }
    // The same icon at the size of the text around it (empty states).
    function svgIcon(name) { var s = icon(name); s.setAttribute('class', ''); return s; }
    function button(label, iconName, cls, onClick) {
        var b = el('button', 'btn' + (cls ? ' ' + cls : ''));
        b.type = 'button';
        if (iconName) b.appendChild(icon(iconName));
        b.appendChild(document.createTextNode(label));
        b.addEventListener('click', onClick);
        return b;
    }

    /* ---------- notice ---------- */

    var noticeTimer = null;
    function notice(text, isError) {
        var n = $id('notice');
        n.textContent = text;
        n.className = 'show' + (isError ? ' err' : '');
        clearTimeout(noticeTimer);
        // A long refusal needs its time to be read.
        noticeTimer = setTimeout(function () { n.className = ''; },
                                 isError ? Math.max(4000, 80 * String(text).length) : 2200);
    }

    /* ---------- the drawing of the program's reports ---------- */

    // At most two and a half frames a second for what the program reports
    // while nobody touches the page (see ZantLogic.FrameGate).
    var FRAME_GAP_MS = 400;
    // How long after a click or a key the program's answers draw at once.
    var FRAME_HURRY_MS = 1500;
    // How long the first report of a quiet spell waits for the rest of its burst.
    var FRAME_GATHER_MS = 40;

    // A slot runs just before the browser's next frame, so that everything
    // done by then shares it; a page the browser does not draw (a minimized
    // window gets no frames) still runs its slots, a little later.
    function atNextFrame(ms, run) {
        var timer = 0, frame = 0, fallback = 0, done = false;
        var go = function () {
            if (done) return;
            done = true;
            cancelAnimationFrame(frame);
            clearTimeout(fallback);
            run();
        };
        var ask = function () {
            timer = 0;
            frame = requestAnimationFrame(go);
            fallback = setTimeout(go, 200);
        };
        if (ms > 0) timer = setTimeout(ask, ms); else ask();
        return function () {
            done = true;
            clearTimeout(timer);
            cancelAnimationFrame(frame);
            clearTimeout(fallback);
        };
    }
    var frames = new L.FrameGate(FRAME_GAP_MS, FRAME_GATHER_MS, function () { return performance.now(); }, atNextFrame);
    ['pointerdown', 'keydown'].forEach(function (type) {
        document.addEventListener(type, function () { frames.hurry(FRAME_HURRY_MS); }, true);
    });

    window.ZantUi = {
        L: L, $id: $id, call: call, setText: setText, setAttr: setAttr,
        el: el, icon: icon, svgIcon: svgIcon, button: button, notice: notice, frames: frames,
        current: null   // the view shown: 'catalogue', 'settings' or a list name
    };
})();
