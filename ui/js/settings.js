/* The settings view: download folder, the plain settings (each checked before it
 * is stored) and the proxy. */
(function (Z) {
    'use strict';
    var L = Z.L, $id = Z.$id, call = Z.call;

    // A refused value: marked red for the eye and invalid for screen readers.
    function markBad(input, bad) {
        input.classList.toggle('bad', bad);
        if (bad) input.setAttribute('aria-invalid', 'true'); else input.removeAttribute('aria-invalid');
    }

    var KEYS = ['DownThreadMax', 'DiskFreeWarning', 'NAMINGFormula', 'FtpTimeOut_Connect', 'FtpTimeOut_Read', 'FtpTimeOut_Transfer'];
    var Settings = {
        proxy: null,
        init: function () {
            KEYS.forEach(function (key) {
                var input = $id('set-' + key);
                var save = function () { Settings.save(key, input); };
                input.addEventListener('change', save);
                input.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') { ev.preventDefault(); save(); } });
                if (key === 'NAMINGFormula') input.addEventListener('input', function () {
                    $id('naming-sample').textContent = L.namingSample(input.value) || '—';
                });
            });
            $id('set-path-change').addEventListener('click', function () { Settings.choosePath(); });
            $id('set-path-open').addEventListener('click', function () {
                var dir = $id('set-path').textContent;
                if (!dir) { Settings.msg('path', '还没有设置下载目录', true); return; }
                if (call('Window', 'OpenFolder', [dir], false) === false) Settings.msg('path', '无法打开文件夹：' + dir, true);
            });
            $id('px-save').addEventListener('click', function () { Settings.saveProxy(); });
            $id('px-type').addEventListener('change', function () { Settings.proxyEnabled(); });
            ['px-host', 'px-port', 'px-user', 'px-pass'].forEach(function (id) {
                $id(id).addEventListener('keydown', function (ev) { if (ev.key === 'Enter') { ev.preventDefault(); Settings.saveProxy(); } });
            });
        },
        load: function () {
            $id('set-path').textContent = call('Setting', 'GetDownloadPath', [], '') || '';
            $id('set-path').title = $id('set-path').textContent;
            KEYS.forEach(function (key) {
                var v = call('Setting', 'GetSetting', [key], '');
                var input = $id('set-' + key);
                if (input.tagName === 'SELECT' && L.checkSetting(key, v) !== null) v = '3';
                input.value = v;
                markBad(input, false);
                Settings.msg(key, '');
            });
            $id('naming-sample').textContent = L.namingSample($id('set-NAMINGFormula').value) || '—';
            var px = null;
            try { px = JSON.parse(call('Setting', 'GetProxySetting', [], '') || 'null'); } catch (e) { px = null; }
            px = px && typeof px === 'object' ? px : {};
            $id('px-host').value = px.Host || '';
            $id('px-port').value = px.Port || '';
            $id('px-user').value = px.UserName || '';
            $id('px-pass').value = px.Password || '';
            var type = call('Setting', 'GetSetting', ['Proxy_Type'], '') || '0';
            $id('px-type').value = L.checkSetting('Proxy_Type', type) === null ? String(Number(type)) : '0';
            this.msg('proxy', ''); this.msg('px-addr', '');
            this.proxyEnabled();
        },
        msg: function (key, text, isError) {
            var m = $id('msg-' + key);
            if (!m) return;
            m.textContent = text;
            m.className = 'msg' + (text ? (isError ? ' err' : ' ok') : '');
        },
        save: function (key, input) {
            var value = input.value.trim();
            var problem = L.checkSetting(key, value);
            markBad(input, !!problem);
            if (problem) { this.msg(key, problem, true); return; }
            var ok = call('Setting', 'SetSetting', [key, value], false);
            if (ok === true) { input.value = value; this.msg(key, '已保存'); }
            else this.msg(key, '保存失败：设置文件无法写入，请检查磁盘后重试。', true);
        },
        choosePath: function () {
            var cur = $id('set-path').textContent;
            var dir = call('Window', 'SelectDirection', [cur, '选择下载目录', true], '');
            if (!dir) return;   // cancelled
            if (call('Setting', 'SetDownloadPath', [dir], false) === true) {
                $id('set-path').textContent = dir; $id('set-path').title = dir;
                this.msg('path', '已保存，新的下载任务将保存到此目录');
            } else this.msg('path', '保存失败：设置文件无法写入，请检查磁盘后重试。', true);
        },
        proxyEnabled: function () {
            var off = $id('px-type').value === '0';
            ['px-host', 'px-port', 'px-user', 'px-pass'].forEach(function (id) { $id(id).disabled = off; });
        },
        saveProxy: function () {
            var type = $id('px-type').value;
            var host = $id('px-host').value.trim(), port = $id('px-port').value.trim();
            var problem = L.checkSetting('Proxy_Host', host) || L.checkSetting('Proxy_Port', port);
            if (!problem && type !== '0' && !host) problem = '使用代理时请填写代理服务器地址';
            markBad($id('px-host'), !!problem && (!host || !!L.checkSetting('Proxy_Host', host)));
            markBad($id('px-port'), !!L.checkSetting('Proxy_Port', port));
            if (problem) { this.msg('px-addr', problem, true); this.msg('proxy', ''); return; }
            this.msg('px-addr', '');
            var json = JSON.stringify({ Host: host, Port: port, UserName: $id('px-user').value, Password: $id('px-pass').value });
            var ok = call('Setting', 'SetProxySetting', [json], false) === true &&
                     call('Setting', 'SetSetting', ['Proxy_Type', type], false) === true;
            if (ok) this.msg('proxy', '已保存，新开始的下载将使用此设置');
            else this.msg('proxy', '保存失败：设置文件无法写入，请检查磁盘后重试。', true);
        }
    };

    Z.Settings = Settings;
})(window.ZantUi);
