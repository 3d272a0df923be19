/* The program's message dialog page. The program calls SetDialog once the page
 * has loaded; the answer goes back through the Dialog object. Title, message and
 * check-box text are shown as text, never as markup. */
(function () {
    'use strict';
    var $id = function (id) { return document.getElementById(id); };

    var L = window.ZantLogic;
    var ICONS = {
        question: '<circle cx="16" cy="16" r="14" fill="#1a64d6"/><path d="M12.2 12.4a3.9 3.9 0 1 1 5.6 3.5c-1.2.6-1.8 1.3-1.8 2.6v.8" stroke="#fff" stroke-width="2.4" fill="none" stroke-linecap="round"/><circle cx="16" cy="23.2" r="1.6" fill="#fff"/>',
        warning: '<path d="M16 3l14 25H2z" fill="#e39b1b"/><path d="M16 12v8" stroke="#fff" stroke-width="2.6" stroke-linecap="round"/><circle cx="16" cy="24" r="1.6" fill="#fff"/>',
        error: '<circle cx="16" cy="16" r="14" fill="#c0262d"/><path d="M11 11l10 10M21 11L11 21" stroke="#fff" stroke-width="2.6" stroke-linecap="round"/>',
        info: '<circle cx="16" cy="16" r="14" fill="#1a64d6"/><path d="M16 14.5v8" stroke="#fff" stroke-width="2.6" stroke-linecap="round"/><circle cx="16" cy="10" r="1.7" fill="#fff"/>'
    };

    var answered = false, buttons = L.dialogButtons([]), messages = { plain: '', checked: '' };

    function call(fn, args) {
        try {
            if (window.Dialog && typeof window.Dialog[fn] === 'function') return window.Dialog[fn].apply(window.Dialog, args);
        } catch (e) { if (window.console) console.warn('Dialog.' + fn + ' failed: ' + e); }
        return false;
    }
    function answer(name) {
        if (answered) return;
        var a = L.dialogAnswer(name, $id('check').checked);
        answered = true;
        call(a.fn, a.args);
    }

    // The icon follows the dialog's type (0 warning, 1 error, 2 information,
    // 3 confirmation), whatever its title says; an unknown type is a message.
    var KINDS = ['warning', 'error', 'info', 'question'];
    function iconFor(type) {
        var n = Number(type);
        return KINDS[n] || 'info';
    }

    // The box may change what Yes does: the message says so as it is ticked.
    function showMessage() {
        var m = L.dialogMessage(messages.plain, messages.checked, $id('check').checked);
        $id('message').textContent = m;
        $id('dlg').classList.toggle('grave', m !== messages.plain);
    }

    function text(v) { return typeof v === 'string' ? v : v == null ? '' : String(v); }

    // Width grows a little for long messages; height always fits the text.
    function fit() {
        var msg = $id('message').textContent;
        var width = msg.length > 160 ? 520 : 421;
        var needed = $id('titlebar').offsetHeight + $id('footer').offsetHeight;
        var content = $id('content');
        var style = getComputedStyle(content);
        // the message's own height at the target width
        document.body.style.width = width + 'px';
        needed += $id('message').scrollHeight + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
        document.body.style.width = '';
        var height = Math.max(160, Math.min(600, Math.ceil(needed) + 2));
        if (width === lastSize[0] && height === lastSize[1]) return;
        lastSize = [width, height];
        call('SetSize', [width, height, 16, 16]);
    }
    var lastSize = [0, 0];

    window.SetDialog = function (settings) {
        var s = settings && typeof settings === 'object' ? settings : {};
        var title = text(s.Title) || '消息';
        $id('title').textContent = title;
        document.title = title;
        messages = { plain: text(s.Message), checked: text(s.CheckedMessage) };
        var check = s.Check && typeof s.Check === 'object' ? s.Check : {};
        var checkText = text(check.Text);
        $id('checkrow').classList.toggle('hidden', !checkText);
        $id('checktext').textContent = checkText;
        $id('check').checked = L.dialogChecked(check);
        showMessage();

        buttons = L.dialogButtons(s.Buttons);
        var kind = iconFor(s.Type);
        $id('icon').innerHTML = '<svg viewBox="0 0 32 32">' + ICONS[kind] + '</svg>';  // our own constant
        $id('icon').setAttribute('data-kind', kind);
        var box = $id('buttons');
        box.textContent = '';
        buttons.names.forEach(function (name, i) {
            var b = document.createElement('button');
            b.type = 'button';
            b.className = 'b' + (name === buttons.def ? ' default' : '');
            b.textContent = buttons.labels[i];
            b.setAttribute('data-name', name);
            b.addEventListener('click', function () { answer(name); });
            box.appendChild(b);
        });
        answered = false;
        fit();
        // measured again once the font is surely in place; only a change is sent
        if (document.fonts && document.fonts.ready) document.fonts.ready.then(fit);
        var def = box.querySelector('.default');
        if (def) def.focus();
    };

    document.addEventListener('keydown', function (ev) {
        if (ev.key === 'Escape') {
            ev.preventDefault();
            answer(buttons.escape);
        } else if (ev.key === 'Enter') {
            ev.preventDefault();
            // Enter on a focused button presses that one, elsewhere the default
            var focused = document.activeElement && document.activeElement.getAttribute &&
                          document.activeElement.getAttribute('data-name');
            answer(focused || buttons.def);
        } else if (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') {
            var list = Array.prototype.slice.call(document.querySelectorAll('#buttons button'));
            var i = list.indexOf(document.activeElement);
            if (i >= 0) { ev.preventDefault(); list[(i + (ev.key === 'ArrowRight' ? 1 : list.length - 1)) % list.length].focus(); }
        }
    });
    $id('titlebar').addEventListener('mousedown', function (ev) {
        if (ev.button !== 0 || ev.target.closest('#close')) return;
        try { if (window.Window && typeof window.Window.Move === 'function') window.Window.Move(); } catch (e) { /* page outside the program */ }
    });
    $id('check').addEventListener('change', function () { showMessage(); fit(); });
    $id('close').addEventListener('click', function () { answer('Close'); });
    // The dialog has no history buttons; a navigation report finds a function all the same.
    if (typeof window.SetEnabled !== 'function') window.SetEnabled = function () {};
    document.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
})();
