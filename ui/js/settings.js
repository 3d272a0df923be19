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

    // A setting as the settings view read it, or asked for alone without one.
    function stored(view, key) {
        if (!view) return call('Setting', 'GetSetting', [key], '');
        return typeof view.Values[key] === 'string' ? view.Values[key] : '';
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
        // Shows what is stored, read in one round trip; answers what was read
        // (the view's other parts take theirs from it), null when the program
        // gave nothing and each part was read on its own.
        load: function () {
            var view = null;
            try { view = JSON.parse(call('Setting', 'GetSettingsView', [KEYS.concat(['Proxy_Type', 'DownloadHours'], Object.keys(SWITCHES)).join(',')], '') || 'null'); } catch (e) { view = null; }
            if (!view || typeof view !== 'object' || !view.Values || typeof view.Values !== 'object') view = null;
            var setting = function (key) { return stored(view, key); };
            $id('set-path').textContent = (view ? view.DownloadPath : call('Setting', 'GetDownloadPath', [], '')) || '';
            $id('set-path').title = $id('set-path').textContent;
            KEYS.forEach(function (key) {
                var v = setting(key);
                var input = $id('set-' + key);
                if (input.tagName === 'SELECT' && L.checkSetting(key, v) !== null) v = '3';
                input.value = v;
                markBad(input, false);
                Settings.msg(key, '');
            });
            $id('naming-sample').textContent = L.namingSample($id('set-NAMINGFormula').value) || '—';
            var px = null;
            if (view) px = view.Proxy || null;
            else try { px = JSON.parse(call('Setting', 'GetProxySetting', [], '') || 'null'); } catch (e) { px = null; }
            px = px && typeof px === 'object' ? px : {};
            $id('px-host').value = px.Host || '';
            $id('px-port').value = px.Port || '';
            $id('px-user').value = px.UserName || '';
            $id('px-pass').value = px.Password || '';
            var type = setting('Proxy_Type') || '0';
            $id('px-type').value = L.checkSetting('Proxy_Type', type) === null ? String(Number(type)) : '0';
            this.proxy = this.typedProxy();
            this.msg('proxy', ''); this.msg('px-addr', '');
            $id('leave-ask').classList.add('hidden');
            this.proxyEnabled();
            return view;
        },
        msg: function (key, text, isError) {
            var m = $id('msg-' + key);
            if (!m) return;
            m.textContent = text;
            m.className = 'msg' + (text ? (isError ? ' err' : ' ok') : '');
        },
        save: function (key, input) {
            var value = L.settingValue(key, input.value);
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
            // A folder nothing can be written to would fail every download later.
            var check = null;
            try { check = JSON.parse(call('Setting', 'CheckDownloadPath', [dir], '') || 'null'); } catch (e) { check = null; }
            if (check && check.Usable === false) {
                this.msg('path', '不能使用 ' + dir + '：' + (check.Problem || '此文件夹不能写入。'), true);
                return;
            }
            var free = check ? L.toNumber(check.FreeBytes) : NaN;
            if (call('Setting', 'SetDownloadPath', [dir], false) === true) {
                $id('set-path').textContent = dir; $id('set-path').title = dir;
                this.msg('path', '已保存，新的下载任务将保存到此目录' + (free >= 0 ? '（可用空间 ' + L.formatSize(free) + '）' : ''));
            } else this.msg('path', '保存失败：设置文件无法写入，请检查磁盘后重试。', true);
        },
        typedProxy: function () {
            return { Type: $id('px-type').value, Host: $id('px-host').value, Port: $id('px-port').value,
                     UserName: $id('px-user').value, Password: $id('px-pass').value };
        },
        // Leaving the page with typed proxy settings not saved asks first;
        // true when the page may go now.
        mayLeave: function (then) {
            if (!L.proxyChanged(this.proxy, this.typedProxy())) return true;
            var ask = $id('leave-ask');
            ask.classList.remove('hidden');
            var self = this;
            var done = function (go) { ask.classList.add('hidden'); if (go) then(); };
            $id('leave-save').onclick = function () { if (self.saveProxy()) done(true); else done(false); };
            $id('leave-drop').onclick = function () { self.proxy = null; done(true); };
            $id('leave-stay').onclick = function () { done(false); $id('px-host').focus(); };
            $id('leave-save').focus();
            ask.scrollIntoView({ block: 'nearest' });
            return false;
        },
        proxyEnabled: function () {
            var off = $id('px-type').value === '0';
            ['px-host', 'px-port', 'px-user', 'px-pass'].forEach(function (id) { $id(id).disabled = off; });
        },
        saveProxy: function () {
            var type = $id('px-type').value;
            var host = $id('px-host').value.trim(), port = L.settingValue('Proxy_Port', $id('px-port').value);
            var problem = L.checkSetting('Proxy_Host', host) || L.checkSetting('Proxy_Port', port);
            if (!problem && type !== '0' && !host) problem = '使用代理时请填写代理服务器地址';
            markBad($id('px-host'), !!problem && (!host || !!L.checkSetting('Proxy_Host', host)));
            markBad($id('px-port'), !!L.checkSetting('Proxy_Port', port));
            if (problem) { this.msg('px-addr', problem, true); this.msg('proxy', ''); return false; }
            this.msg('px-addr', '');
            var json = JSON.stringify({ Host: host, Port: port, UserName: $id('px-user').value, Password: $id('px-pass').value });
            var ok = call('Setting', 'SetProxySetting', [json], false) === true &&
                     call('Setting', 'SetSetting', ['Proxy_Type', type], false) === true;
            if (ok) {
                $id('px-port').value = port;
                this.proxy = this.typedProxy();
                this.msg('proxy', '已保存，新开始的下载将使用此设置');
            } else this.msg('proxy', '保存失败：设置文件无法写入，请检查磁盘后重试。', true);
            return ok;
        }
    };

    function hiddenText(text) {
        var span = document.createElement('span');
        span.className = 'vh'; span.textContent = text;
        return span;
    }

    // The week of download hours: paint by dragging, or with the keyboard
    // (arrows move, Shift extends, Space sets); every change is stored at once.
    var Hours = {
        hours: null, cells: [], cur: 0, anchor: 0, drag: null,
        init: function () {
            var grid = $id('hours-grid');
            // Rows of their own for assistive technology; "display: contents"
            // leaves the layout to the grid.
            var head = document.createElement('div');
            head.className = 'hr'; head.setAttribute('role', 'row');
            var corner = document.createElement('span');
            corner.setAttribute('role', 'columnheader');
            head.appendChild(corner).appendChild(hiddenText('星期'));
            for (var h = 0; h < 24; h++) {
                var hh = document.createElement('span');
                hh.className = 'hh'; hh.setAttribute('role', 'columnheader');
                // Every other hour is labelled on screen; all are for screen readers.
                if (h % 2) hh.appendChild(hiddenText(h + ' 点'));
                else { hh.textContent = String(h); hh.setAttribute('aria-label', h + ' 点'); }
                head.appendChild(hh);
            }
            grid.appendChild(head);
            for (var d = 0; d < 7; d++) {
                var row = document.createElement('div');
                row.className = 'hr'; row.setAttribute('role', 'row');
                var dd = document.createElement('span');
                dd.className = 'dd'; dd.setAttribute('role', 'rowheader'); dd.textContent = L.WEEKDAYS[d];
                row.appendChild(dd);
                for (h = 0; h < 24; h++) {
                    var c = document.createElement('span');
                    c.className = 'c'; c.setAttribute('role', 'gridcell'); c.dataset.i = String(d * 24 + h);
                    c.id = 'hour-' + (d * 24 + h);
                    row.appendChild(c); this.cells.push(c);
                }
                grid.appendChild(row);
            }
            var self = this;
            grid.addEventListener('mousedown', function (ev) {
                var i = self.cellOf(ev.target);
                if (i < 0 || ev.button !== 0) return;
                ev.preventDefault(); grid.focus();
                self.drag = { from: i, base: self.hours };
                self.cur = self.anchor = i;
                self.preview(i);
            });
            grid.addEventListener('mouseover', function (ev) {
                var i = self.cellOf(ev.target);
                if (self.drag && i >= 0) { self.cur = i; self.preview(i); }
            });
            document.addEventListener('mouseup', function () {
                if (!self.drag) return;
                self.drag = null;
                self.store();
            });
            grid.addEventListener('keydown', function (ev) { self.key(ev); });
            $id('hours-reset').addEventListener('click', function () {
                self.hours = new Array(168).fill(0); self.show(); self.store();
            });
            $id('hours-kbps').addEventListener('input', function () { self.brush(); });
        },
        load: function (view) {
            this.hours = L.hoursParse(stored(view, 'DownloadHours'));
            this.show();
            Settings.msg('hours', '');
        },
        cellOf: function (el) { return el && el.classList && el.classList.contains('c') ? Number(el.dataset.i) : -1; },
        // The chosen brush as an hour's value; null while the limit is not a number.
        brush: function () {
            var r = document.querySelector('input[name=hours-brush]:checked');
            var input = $id('hours-kbps');
            if (!r || r.value !== 'limit') { input.classList.remove('bad'); return r ? Number(r.value) : 0; }
            var t = L.asciiDigits(input.value), n = Number(t);
            var ok = /^[0-9]+$/.test(t) && n >= 1 && n <= 1048576;
            input.classList.toggle('bad', !ok);
            return ok ? n : null;
        },
        preview: function (to) {
            var v = this.brush();
            if (v === null) { Settings.msg('hours', '限速请填写 1 到 1048576 之间的整数（KB/s）', true); return; }
            this.hours = L.hoursPaint(this.drag ? this.drag.base : this.hours, this.drag ? this.drag.from : this.anchor, to, v);
            this.show();
        },
        key: function (ev) {
            var moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -24, ArrowDown: 24 };
            if (moves[ev.key] !== undefined) {
                ev.preventDefault();
                var next = this.cur + moves[ev.key];
                if (next < 0 || next >= 168 || (Math.abs(moves[ev.key]) === 1 && Math.floor(next / 24) !== Math.floor(this.cur / 24))) return;
                this.cur = next;
                if (!ev.shiftKey) this.anchor = next;
                this.show();
            } else if (ev.key === ' ' || ev.key === 'Enter') {
                ev.preventDefault();
                this.preview(this.cur);
                this.store();
            }
        },
        show: function () {
            var a = this.anchor, b = this.cur;
            var d0 = Math.min(Math.floor(a / 24), Math.floor(b / 24)), d1 = Math.max(Math.floor(a / 24), Math.floor(b / 24));
            var h0 = Math.min(a % 24, b % 24), h1 = Math.max(a % 24, b % 24);
            var t = new Date(), nowCell = ((t.getDay() + 6) % 7) * 24 + t.getHours();
            for (var i = 0; i < 168; i++) {
                var v = this.hours[i], c = this.cells[i], d = Math.floor(i / 24), h = i % 24;
                c.classList.toggle('lim', v > 0);
                c.classList.toggle('pau', v === -1);
                c.classList.toggle('cur', i === this.cur);
                c.classList.toggle('now', i === nowCell);
                c.classList.toggle('sel', a !== b && d >= d0 && d <= d1 && h >= h0 && h <= h1);
                c.textContent = v > 0 ? (v >= 1000 ? Math.round(v / 1024) + 'M' : String(v)) : '';
                c.title = L.hourName(i) + '：' + L.hourLabel(v) + (i === nowCell ? '（现在）' : '');
                c.setAttribute('aria-label', c.title);
                c.setAttribute('aria-selected', String(i === this.cur || c.classList.contains('sel')));
            }
            $id('hours-grid').setAttribute('aria-activedescendant', 'hour-' + this.cur);
            $id('hours-summary').textContent = L.hoursSummary(this.hours);
        },
        store: function () {
            var ok = call('Setting', 'SetSetting', ['DownloadHours', L.hoursJson(this.hours)], false);
            if (ok === true) Settings.msg('hours', '已保存，立即生效');
            else Settings.msg('hours', '保存失败：设置文件无法写入，请检查磁盘后重试。', true);
        }
    };

    // Switches stored as "1"/"0"; Default when the setting was never stored.
    var SWITCHES = { DesktopNotify: '1', CloseToTray: '0', AutoRetry: '1' };
    var Switches = {
        init: function () {
            Object.keys(SWITCHES).forEach(function (key) {
                var box = $id('set-' + key);
                box.addEventListener('change', function () {
                    var ok = call('Setting', 'SetSetting', [key, box.checked ? '1' : '0'], false);
                    Settings.msg(key, ok === true ? '已保存' : '保存失败：设置文件无法写入，请检查磁盘后重试。', ok !== true);
                });
            });
        },
        load: function (view) {
            Object.keys(SWITCHES).forEach(function (key) {
                var v = stored(view, key) || SWITCHES[key];
                $id('set-' + key).checked = v === '1';
                Settings.msg(key, '');
            });
        }
    };

    var initPlain = Settings.init, loadPlain = Settings.load;
    Settings.init = function () { initPlain.call(Settings); Hours.init(); Switches.init(); };
    Settings.load = function () {
        var view = loadPlain.call(Settings);
        Hours.load(view);
        Switches.load(view);
        return view;
    };

    Z.Settings = Settings;
    Z.Hours = Hours;
})(window.ZantUi);
