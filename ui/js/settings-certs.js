/* The download servers' certificates: the servers whose keys the program
 * remembers (trusted on first use), with their fingerprints and when they were
 * first seen; a server that showed another key since offers it to be accepted,
 * and any server can be forgotten. The program asks the questions (with both
 * fingerprints) and answers with UpdateTlsPins() when the list changed. A
 * failed task's row of the same kind gets a button that accepts its server's
 * new key and starts it again. */
(function (Z) {
    'use strict';
    var $id = Z.$id, call = Z.call, el = Z.el;

    // ErrorClass of a task refused for its server's changed key.
    var KEY_CHANGED = 'ServerKeyChanged';

    function parse(text) {
        try {
            var v = JSON.parse(text || '');
            return v && typeof v === 'object' && Array.isArray(v.pins) ? v : { ok: false, pins: [] };
        } catch (e) { return { ok: false, pins: [] }; }
    }

    // A fingerprint in lines of eight pairs, so that it wraps between pairs.
    function fingerprint(text, cls) {
        var span = el('span', 'fp' + (cls ? ' ' + cls : ''));
        var pairs = String(text || '').split(':');
        if (!text) { span.textContent = '（无法识别）'; return span; }
        for (var i = 0; i < pairs.length; i += 8)
            span.appendChild(el('span', 'fp-part', pairs.slice(i, i + 8).join(':') + (i + 8 < pairs.length ? ':' : '')));
        return span;
    }

    var CertsUi = {
        init: function () {
            window.UpdateTlsPins = function () { CertsUi.load(); };
        },
        // Given: the keys as the settings view read them.
        load: function (given) {
            var info = given && typeof given === 'object' && Array.isArray(given.pins) ? given
                : parse(call('Setting', 'GetTlsPins', [], ''));
            var body = $id('certs-list').tBodies[0];
            while (body.firstChild) body.removeChild(body.firstChild);
            if (!info.ok) Z.Settings.msg('certs', '无法读取记住的证书。', true);
            if (!info.pins.length) {
                var tr = el('tr'), td = el('td', 'muted', '还没有记住任何服务器的证书：第一次连接使用自签名证书的下载服务器时会记住它。');
                td.colSpan = 4;
                tr.appendChild(td);
                body.appendChild(tr);
            }
            info.pins.forEach(function (p) {
                var server = String(p.server || '');
                var tr = el('tr');
                tr.appendChild(el('td', 'server', server));
                var fp = el('td', 'fps');
                fp.appendChild(fingerprint(p.fingerprint));
                if (p.offered) {
                    fp.appendChild(el('div', 'err', '出示了新证书' + (p.offeredAt ? '（' + String(p.offeredAt) + '）' : '') + '：'));
                    fp.appendChild(fingerprint(p.offered, 'new'));
                }
                tr.appendChild(fp);
                tr.appendChild(el('td', 'time', String(p.firstSeen || '') || '未记录'));
                var act = el('td', 'act');
                if (p.offered) {
                    var accept = Z.button('接受新证书…', null, 'small', function () { CertsUi.accept(server); });
                    accept.setAttribute('aria-label', '接受 ' + server + ' 的新证书');
                    act.appendChild(accept);
                }
                var forget = Z.button('忘记…', null, 'small', function () { CertsUi.forget(server); });
                forget.setAttribute('aria-label', '忘记 ' + server + ' 的证书');
                act.appendChild(forget);
                tr.appendChild(act);
                body.appendChild(tr);
            });
        },
        // Deferred: the program asks, acts, and calls UpdateTlsPins().
        accept: function (server) {
            Z.Settings.msg('certs', '');
            call('Setting', 'AcceptTlsKey', [server]);
        },
        forget: function (server) {
            Z.Settings.msg('certs', '');
            call('Setting', 'ForgetTlsPin', [server]);
        },
        // A row of the downloading list: the accept button beside the reason
        // while its task was refused for a changed key.
        rowAction: function (cell, item) {
            if (!cell) return;
            var button = cell.querySelector('.cert-accept');
            var wanted = item && Number(item.State) === 6 && String(item.ErrorClass) === KEY_CHANGED;
            if (!wanted) { if (button) button.remove(); return; }
            var hint = String(item.ErrorHint || '');
            if (button) { button.title = hint; return; }
            var number = String(item.TaskNumber);
            button = Z.button('接受新证书…', null, 'small cert-accept', function (ev) {
                if (ev) ev.stopPropagation();
                call('Downloading', 'AcceptTlsKey', [number]);
            });
            button.title = hint;
            cell.appendChild(button);
        }
    };

    Z.CertsUi = CertsUi;
})(window.ZantUi);
