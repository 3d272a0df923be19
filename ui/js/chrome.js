/* The window's own parts drawn by the page: the title bar (move, maximise, the
 * window buttons), the resize grips, the navigation between the views, and the keys
 * that act on the whole page. */
(function (Z) {
    'use strict';
    var $id = Z.$id, call = Z.call;

    /* ---------- window chrome ---------- */

    var dragFrom = null;
    function initChrome() {
        var bar = $id('titlebar');
        bar.addEventListener('mousedown', function (ev) {
            if (ev.button !== 0 || ev.target.closest('button, input, a, #account')) return;
            dragFrom = { x: ev.screenX, y: ev.screenY };
        });
        // The move starts once the pressed mouse travels a few pixels: the window
        // manager takes the pointer then, and a double-click still reaches us.
        document.addEventListener('mousemove', function (ev) {
            if (!dragFrom) return;
            if (!(ev.buttons & 1)) { dragFrom = null; return; }
            if (Math.abs(ev.screenX - dragFrom.x) + Math.abs(ev.screenY - dragFrom.y) < 3) return;
            dragFrom = null;
            call('Window', 'Move', []);
        });
        document.addEventListener('mouseup', function () { dragFrom = null; });
        bar.addEventListener('dblclick', function (ev) {
            if (ev.target.closest('button, input, a, #account')) return;
            call('Window', 'Maximized', []);
        });
        $id('win-min').addEventListener('click', function () { call('Window', 'Minimized', []); });
        $id('win-max').addEventListener('click', function () { call('Window', 'Maximized', []); });
        $id('win-close').addEventListener('click', function () { call('Window', 'Close', []); });
        Array.prototype.forEach.call(document.querySelectorAll('.grip'), function (g) {
            g.addEventListener('mousedown', function (ev) {
                if (ev.button !== 0) return;
                ev.preventDefault();
                call('Window', 'Resize', [g.getAttribute('data-dir')]);
            });
        });
    }

    /* ---------- navigation ---------- */

    function show(view) {
        if (Z.current === 'settings' && view !== 'settings' && !Z.Settings.mayLeave(function () { show(view); })) return;
        Z.current = view;
        Array.prototype.forEach.call(document.querySelectorAll('.navitem'), function (b) {
            var on = b.getAttribute('data-view') === view;
            b.classList.toggle('active', on);
            if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
        });
        var isList = !!Z.LISTS[view];
        $id('view-catalogue').classList.toggle('hidden', view !== 'catalogue');
        $id('view-settings').classList.toggle('hidden', view !== 'settings');
        $id('view-list').classList.toggle('hidden', !isList);
        if (isList) Z.Lists.open(view);
        if (view === 'settings') {
            var read = Z.Settings.load();
            Z.StoreUi.load(read && read.Generations);
            Z.CertsUi.load(read && read.TlsPins);
        }
    }
    function initNav() {
        Array.prototype.forEach.call(document.querySelectorAll('.navitem'), function (b) {
            b.addEventListener('click', function () { show(b.getAttribute('data-view')); });
        });
    }

    /* ---------- keyboard, globally ---------- */

    function initKeys() {
        document.addEventListener('keydown', function (ev) {
            if (ev.key === 'Escape' && !$id('overlay').classList.contains('hidden')) { Z.Account.close(); return; }
            // Ctrl+A and Delete act on the list also when focus sits on the page, not in a field
            var inField = ev.target.closest && ev.target.closest('input, select, textarea');
            if (!inField && Z.LISTS[Z.current] && ev.target !== $id('table') &&
                ((ev.ctrlKey && (ev.key === 'a' || ev.key === 'A')) || ev.key === 'Delete')) {
                $id('table').focus({ preventScroll: true });
                Z.Lists.key({ target: $id('table'), key: ev.key, ctrlKey: ev.ctrlKey, metaKey: ev.metaKey,
                            shiftKey: ev.shiftKey, preventDefault: function () { ev.preventDefault(); } });
            }
        });
        // No text selection or drag of page parts; no context menu of our own.
        document.addEventListener('dragstart', function (ev) { ev.preventDefault(); });
    }

    Z.show = show;
    Z.Chrome = { init: function () { initChrome(); initNav(); initKeys(); } };
})(window.ZantUi);
