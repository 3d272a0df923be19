/* The main window's page: window chrome, account, catalogue frame, the three task
 * lists, settings and the status bar, plus the page functions the program calls.
 *
 * The seven script objects answer queries synchronously; actions return at once and
 * their effect comes back through the page functions at the end of this file.
 * Everything from outside (song names, error texts, hints) goes into the DOM as
 * text, never as markup. */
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
    function setText(node, text) { if (node.textContent !== text) node.textContent = text; }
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
        noticeTimer = setTimeout(function () { n.className = ''; }, isError ? 4000 : 2200);
    }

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

    var current = null;   // 'catalogue', 'settings' or a list name
    function show(view) {
        current = view;
        Array.prototype.forEach.call(document.querySelectorAll('.navitem'), function (b) {
            var on = b.getAttribute('data-view') === view;
            b.classList.toggle('active', on);
            if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
        });
        var isList = !!LISTS[view];
        $id('view-catalogue').classList.toggle('hidden', view !== 'catalogue');
        $id('view-settings').classList.toggle('hidden', view !== 'settings');
        $id('view-list').classList.toggle('hidden', !isList);
        if (isList) Lists.open(view);
        if (view === 'settings') Settings.load();
    }
    function initNav() {
        Array.prototype.forEach.call(document.querySelectorAll('.navitem'), function (b) {
            b.addEventListener('click', function () { show(b.getAttribute('data-view')); });
        });
    }

    /* ---------- account ---------- */

    var Account = {
        signedIn: false,
        pending: false,
        init: function () {
            $id('btn-login').addEventListener('click', function () { Account.open(''); });
            $id('btn-logout').addEventListener('click', function () {
                call('Application', 'StartLogOut', []);
                Account.setUser(null);
                notice('已退出登录');
            });
            $id('login-cancel').addEventListener('click', function () { Account.close(); });
            $id('loginbox').addEventListener('submit', function (ev) { ev.preventDefault(); Account.submit(); });
            $id('loginbox').addEventListener('keydown', function (ev) {
                if (ev.key === 'Escape') { ev.preventDefault(); Account.close(); }
                else if (ev.key === 'Tab') Account.trapTab(ev);
            });
        },
        // The box is modal: Tab and Shift+Tab go round its own fields and buttons.
        trapTab: function (ev) {
            var list = Array.prototype.filter.call($id('loginbox').querySelectorAll('input, button'),
                                                   function (e) { return !e.disabled; });
            if (!list.length) return;
            var first = list[0], last = list[list.length - 1];
            if (ev.shiftKey && document.activeElement === first) { ev.preventDefault(); last.focus(); }
            else if (!ev.shiftKey && document.activeElement === last) { ev.preventDefault(); first.focus(); }
        },
        opener: null,
        open: function (why) {
            $id('login-why').textContent = why || '登录后即可下载曲库中的歌曲。';
            $id('login-err').textContent = '';
            if ($id('overlay').classList.contains('hidden')) this.opener = document.activeElement;
            $id('overlay').classList.remove('hidden');
            document.body.classList.add('modal');
            // What lies under the box is out of reach until it closes.
            $id('body').inert = true; $id('statusbar').inert = true;
            var user = $id('login-user');
            (user.value ? $id('login-pass') : user).focus();
        },
        close: function () {
            var wasOpen = !$id('overlay').classList.contains('hidden');
            $id('overlay').classList.add('hidden');
            document.body.classList.remove('modal');
            $id('body').inert = false; $id('statusbar').inert = false;
            // Focus goes back where the operator was; the sign-in link hides once
            // signed in and its place goes to 退出; else the current view's entry
            // in the navigation.
            if (wasOpen) {
                var shown = function (e) { return !!e && e !== document.body && e.isConnected && !!e.offsetParent; };
                var back = this.opener;
                this.opener = null;
                if (!shown(back)) back = back === $id('btn-login') && shown($id('btn-logout')) ? $id('btn-logout')
                                         : document.querySelector('.navitem.active') || $id('nav');
                back.focus();
            }
            $id('login-pass').value = '';
            this.pending = false;
            $id('login-submit').disabled = false;
        },
        submit: function () {
            var user = $id('login-user').value.trim();
            var pass = $id('login-pass').value;
            var err = $id('login-err');
            if (!user) { err.textContent = '请输入账号'; $id('login-user').focus(); return; }
            if (!pass) { err.textContent = '请输入密码'; $id('login-pass').focus(); return; }
            err.textContent = '正在登录…';
            this.pending = true;
            $id('login-submit').disabled = true;
            call('Application', 'StartLogIn', [user, pass]);
        },
        result: function (res) {
            res = res || {};
            var code = L.toNumber(res.Code);
            if (code > 0) {
                var info = res.UserInfo || {};
                this.setUser(info);
                this.close();
                notice('登录成功，欢迎 ' + (info.UserName || ''));
                if (res.TotalDownSpeed) {
                    var v = L.toNumber(res.TotalDownSpeed);
                    $id('limit').textContent = v > 0 ? '限速 ' + L.formatRate(v) + '（服务授权）' : '';
                }
                Taste.refresh();
                return;
            }
            this.pending = false;
            $id('login-submit').disabled = false;
            var reason = (typeof res.Reason === 'string' && res.Reason) ? res.Reason : '登录失败，请检查账号和密码后重试。';
            if ($id('overlay').classList.contains('hidden')) this.open('');
            $id('login-err').textContent = reason;
            $id('login-pass').select();
        },
        setUser: function (info) {
            this.signedIn = !!info;
            $id('acct-in').classList.toggle('hidden', !info);
            $id('acct-out').classList.toggle('hidden', !!info);
            if (!info) { $id('limit').textContent = ''; return; }
            $id('acct-name').textContent = info.UserName || '';
            $id('acct-name').title = info.UserName || '';
            this.vip(info.VipId, info.VipName);
        },
        vip: function (level, name) {
            var n = L.toNumber(level);
            var badge = $id('acct-vip');
            if (isNaN(n) || n <= 0) { badge.textContent = '普通用户'; badge.className = 'vip none'; }
            else { badge.textContent = 'VIP ' + n; badge.className = 'vip'; }
            if (typeof name === 'string' && name) badge.title = name;
        }
    };

    /* ---------- catalogue ---------- */

    // Back and forward walk the frame's pages. The browser's own flags (SetEnabled)
    // cover the whole window, which may hold an entry from before this page; our
    // counts keep the buttons from ever leaving this page.
    var Catalogue = {
        url: '', origin: '', loads: 0, back: 0, fwd: 0, moving: 0, can: { GoBack: false, GoForward: false },
        init: function () {
            $id('cat-back').addEventListener('click', function () {
                if (Catalogue.back <= 0) return;
                Catalogue.moving = -1; history.back();
            });
            $id('cat-fwd').addEventListener('click', function () {
                if (Catalogue.fwd <= 0) return;
                Catalogue.moving = 1; history.forward();
            });
            $id('cat-home').addEventListener('click', function () { Catalogue.load(); });
            $id('cat-reload').addEventListener('click', function () {
                try { $id('catframe').contentWindow.location.reload(); } catch (e) { Catalogue.load(); }
            });
            $id('cat-retry').addEventListener('click', function () { Catalogue.start(); });
        },
        // After InitWeb: the service has told us its addresses.
        start: function () {
            var text = call('Application', 'GetAppUrls', [], '');
            var urls = null;
            try { urls = JSON.parse(text); } catch (e) { urls = null; }
            var url = urls && typeof urls.Catalogue === 'string' ? urls.Catalogue : '';
            var parsed = null;
            try { parsed = new URL(url); } catch (e) { parsed = null; }
            // only web pages go into the frame; anything else is refused
            if (!parsed || (parsed.protocol !== 'http:' && parsed.protocol !== 'https:')) {
                this.empty('曲库地址暂不可用', '服务没有给出曲库地址，请稍后重试。', true);
                return;
            }
            // A later InitWeb (the service came back) keeps the page the operator is on.
            if (parsed.href === this.url && this.loads > 0) return;
            this.url = parsed.href;
            this.origin = parsed.origin;
            this.load();
        },
        load: function () {
            if (!this.url) return;
            var frame = $id('catframe');
            frame.onload = function () {
                $id('cat-empty').classList.add('hidden');
                frame.classList.remove('waiting');
                Catalogue.loaded();
            };
            frame.classList.add('waiting');
            frame.src = this.url;
            $id('cat-address').textContent = this.url;
            this.empty('正在打开曲库…', '', false);
            this.settle();
        },
        loaded: function () {
            if (this.moving < 0) { this.back--; this.fwd++; }
            else if (this.moving > 0) { this.fwd--; this.back++; }
            else if (this.loads++ > 0) { this.back++; this.fwd = 0; }
            this.moving = 0;
            this.buttons();
        },
        enabled: function (name, on) { this.can[name] = on; this.buttons(); },
        buttons: function () {
            $id('cat-back').disabled = !(this.can.GoBack && this.back > 0);
            $id('cat-fwd').disabled = !(this.can.GoForward && this.fwd > 0);
        },
        empty: function (title, text, retry) {
            $id('cat-empty').classList.remove('hidden');
            $id('cat-empty-title').textContent = title;
            $id('cat-empty-text').textContent = text;
            $id('cat-spin').classList.toggle('hidden', retry);
            $id('cat-spin').classList.remove('still');
            $id('cat-retry').classList.toggle('hidden', !retry);
        },
        // Every frame of a moving spinner is drawn by the window in software:
        // a service that stays away must not keep the program busy all day,
        // so the spinner stops after a short while and the text says why.
        settle: function () {
            clearTimeout(this.settleTimer);
            this.settleTimer = setTimeout(function () { $id('cat-spin').classList.add('still'); }, 10000);
        },
        // Tell the catalogue which songs entered (1) or left (2) the downloading list.
        songs: function (numbers, state) {
            var frame = $id('catframe');
            if (!this.origin || !frame.contentWindow) return;
            try {
                frame.contentWindow.postMessage({ type: 'zant-song-state', numbers: numbers, state: state }, this.origin);
            } catch (e) { /* the frame shows another site now: nothing to tell */ }
        }
    };

    /* ---------- the task lists ---------- */

    var PAINT_MS = 250;

    var LISTS = {
        Downloading: {
            title: '正在下载',
            cols: [['check', 'c-check'], ['name', ''], ['size', 'c-size'], ['progress', 'c-prog'],
                   ['speed', 'c-speed'], ['odd', 'c-odd'], ['state', 'c-state']],
            empty: ['还没有下载任务', '去曲库挑选歌曲，点击“添加”即可开始下载。', '去曲库挑选歌曲'],
            enter: 'start'
        },
        Downloaded: {
            title: '已下载',
            cols: [['check', 'c-check'], ['name', ''], ['size', 'c-size'], ['end', 'c-end'], ['acts', 'c-act']],
            empty: ['还没有下载完成的歌曲', '下载完成的歌曲会出现在这里，可以直接播放或打开所在文件夹。', '去曲库挑选歌曲'],
            enter: 'play'
        },
        Recycled: {
            title: '回收站',
            cols: [['check', 'c-check'], ['name', ''], ['size', 'c-size'], ['was', 'c-was'], ['acts', 'c-act']],
            empty: ['回收站是空的', '删除的任务会先放到这里，可以随时还原。', ''],
            enter: null
        }
    };
    var HEAD = {
        name: null, size: ['大小', 'FileSize'], progress: ['进度', 'Progress'], speed: ['速度', ''],
        odd: ['剩余', ''], state: ['状态', ''], end: ['完成时间', 'EndTime'], acts: ['操作', ''], was: ['原状态', '']
    };

    Object.keys(LISTS).forEach(function (name) {
        LISTS[name].view = new L.ListView(50);
        LISTS[name].sel = new L.Selection();
        LISTS[name].count = 0;
    });

    var Lists = {
        name: null,
        rows: new Map(),       // task number -> { tr, item, cells }
        order: [],             // task numbers as shown
        cursor: null,          // keyboard row
        status: 'idle',        // 'ok', 'empty', 'error'
        pending: new Map(),    // task number -> { item, cells } waiting for the next paint
        paintTimer: 0,
        painted: 0,            // performance.now() of the last paint of reports
        reloadTimer: 0,

        init: function () {
            var sizes = $id('pagesize');
            L.PAGE_SIZES.forEach(function (n) { var o = el('option', null, n + ' 行'); o.value = String(n); sizes.appendChild(o); });
            sizes.addEventListener('change', function () {
                if (Lists.cfg().view.setPageSize(Number(sizes.value))) Lists.load();
            });
            var wrap = $id('tablewrap'), table = $id('table');
            wrap.addEventListener('keydown', function (ev) { Lists.key(ev); });
            table.addEventListener('focus', function () { wrap.classList.toggle('ring', table.matches(':focus-visible')); });
            table.addEventListener('blur', function () { wrap.classList.remove('ring'); });
            $id('rows').addEventListener('click', function (ev) { Lists.rowClick(ev); });
            $id('rows').addEventListener('dblclick', function (ev) {
                var tr = ev.target.closest('tr.row');
                if (!tr || ev.target.closest('button, input')) return;
                Lists.enter([tr.getAttribute('data-n')]);
            });
            $id('rows').addEventListener('mousedown', function (ev) {
                if (ev.shiftKey || ev.ctrlKey) ev.preventDefault();   // no text selection on ranges
            });
        },
        cfg: function () { return LISTS[this.name]; },

        open: function (name) {
            if (this.name !== name) {
                this.name = name;
                this.rows = new Map();
                this.order = [];
                this.cursor = null;
                $id('rows').textContent = '';
                $id('list-title').textContent = this.cfg().title;
                this.buildHead();
                this.buildToolbar();
                $id('pagesize').value = String(this.cfg().view.pageSize);
            }
            this.load();
        },

        buildHead: function () {
            var cfg = this.cfg(), cols = $id('cols'), head = $id('headrow');
            cols.textContent = ''; head.textContent = '';
            cfg.cols.forEach(function (c) {
                var col = el('col', c[1] || null); cols.appendChild(col);
                var th;
                if (c[0] === 'check') {
                    th = el('th', 'check');
                    var box = el('input'); box.type = 'checkbox'; box.id = 'check-page'; box.title = '选择本页';
                    box.setAttribute('aria-label', '选择本页全部任务');
                    box.addEventListener('change', function () { Lists.checkPage(box.checked); });
                    th.appendChild(box);
                } else if (c[0] === 'name') {
                    th = el('th');
                    th.appendChild(Lists.sortLabel('歌名', 'SongName'));
                    th.appendChild(document.createTextNode(' / '));
                    th.appendChild(Lists.sortLabel('歌手', 'SingerName'));
                } else {
                    var h = HEAD[c[0]];
                    th = el('th', c[0] === 'size' || c[0] === 'speed' || c[0] === 'odd' ? 'num' : null);
                    if (h[1]) th.appendChild(Lists.sortLabel(h[0], h[1])); else th.textContent = h[0];
                }
                th.setAttribute('role', 'columnheader');
                head.appendChild(th);
            });
            this.markSort();
        },
        sortLabel: function (text, field) {
            var s = el('button', 'sort', text);
            s.type = 'button';
            s.setAttribute('data-field', field);
            s.title = '按' + text + '排序';
            s.addEventListener('click', function () {
                if (Lists.cfg().view.sortBy(field)) { Lists.markSort(); Lists.load(); $id('tablewrap').scrollTop = 0; }
            });
            return s;
        },
        markSort: function () {
            var v = this.cfg().view;
            Array.prototype.forEach.call(document.querySelectorAll('#headrow th'), function (th) {
                var sorts = th.querySelectorAll('.sort');
                if (!sorts.length) return;
                var sorted = 'none';
                Array.prototype.forEach.call(sorts, function (s) {
                    var on = s.getAttribute('data-field') === v.field;
                    s.classList.toggle('on', on);
                    s.classList.toggle('desc', on && v.direction === 'desc');
                    if (on) sorted = v.direction === 'desc' ? 'descending' : 'ascending';
                });
                th.setAttribute('aria-sort', sorted);
            });
        },

        buildToolbar: function () {
            var bar = $id('toolbar'), name = this.name;
            bar.textContent = '';
            var sel = function (b) { b.setAttribute('data-needs', 'sel'); return b; };
            if (name === 'Downloading') {
                bar.appendChild(sel(button('开始', 'play', null, function () { Lists.act('start'); })));
                bar.appendChild(sel(button('暂停', 'pause', null, function () { Lists.act('pause'); })));
                bar.appendChild(sel(button('删除', 'trash', 'danger', function () { Lists.act('delete'); })));
                bar.appendChild(el('span', 'sep'));
                bar.appendChild(button('全部开始', 'playall', null, function () { Lists.act('startAll'); }));
                bar.appendChild(button('全部暂停', 'pauseall', null, function () { Lists.act('pauseAll'); }));
                bar.appendChild(el('span', 'sep'));
                bar.appendChild(button('导入任务', 'import', null, function () { Lists.act('import'); }));
            } else if (name === 'Downloaded') {
                var one = function (b) { b.setAttribute('data-needs', 'one'); return b; };
                bar.appendChild(one(button('播放', 'play', null, function () { Lists.act('play'); })));
                bar.appendChild(one(button('打开文件夹', 'folder', null, function () { Lists.act('folder'); })));
                bar.appendChild(sel(button('删除', 'trash', 'danger', function () { Lists.act('delete'); })));
            } else {
                bar.appendChild(sel(button('还原', 'restore', null, function () { Lists.act('restore'); })));
                bar.appendChild(sel(button('彻底删除', 'trash', 'danger', function () { Lists.act('delete'); })));
                bar.appendChild(el('span', 'sep'));
                var clean = button('清空回收站', null, 'danger', function () { Lists.act('clean'); });
                clean.setAttribute('data-needs', 'rows');
                bar.appendChild(clean);
            }
            bar.appendChild(el('span', 'grow'));
            var f = el('span', 'filter');
            f.appendChild(icon('search'));
            var input = el('input');
            input.type = 'search'; input.placeholder = '筛选歌名、歌手…'; input.id = 'filter';
            input.setAttribute('aria-label', '筛选');
            input.value = this.cfg().view.filter;
            var timer = 0;
            input.addEventListener('input', function () {
                clearTimeout(timer);
                timer = setTimeout(function () { if (Lists.cfg().view.setFilter(input.value)) Lists.load(); }, 250);
            });
            input.addEventListener('keydown', function (ev) {
                if (ev.key === 'Enter') { clearTimeout(timer); if (Lists.cfg().view.setFilter(input.value)) Lists.load(); }
                if (ev.key === 'Escape' && input.value) { ev.stopPropagation(); input.value = ''; if (Lists.cfg().view.setFilter('')) Lists.load(); }
            });
            f.appendChild(input);
            bar.appendChild(f);
            this.updateButtons();
        },

        // Reads the current page from the program and shows it. Rows that stay on the
        // page keep their elements, so a reload after an add or delete does not jump.
        load: function () {
            var cfg = this.cfg(), v = cfg.view, name = this.name;
            var text = call(name, 'GetList', [v.filter, v.sortJson(), v.pageSize, v.pageNo], null);
            var page = text === null ? { ok: false } : L.parseEnvelope(text);
            if (!page.ok) { this.showState('error'); return; }
            if (v.accept(page)) {   // the asked page is gone (rows removed): show the last one
                text = call(name, 'GetList', [v.filter, v.sortJson(), v.pageSize, v.pageNo], null);
                page = text === null ? { ok: false } : L.parseEnvelope(text);
                if (!page.ok) { this.showState('error'); return; }
            }
            this.render(page.list);
            this.refreshCount(name);
            this.renderPager();
        },
        scheduleReload: function () {
            clearTimeout(this.reloadTimer);
            this.reloadTimer = setTimeout(function () { if (Lists.name && LISTS[current]) Lists.load(); }, 120);
        },

        render: function (items) {
            var tbody = $id('rows'), old = this.rows, rows = new Map(), order = [];
            var self = this;
            items.forEach(function (item) {
                var n = item.TaskNumber;
                if (rows.has(n)) return;
                var r = old.get(n);
                if (r) { r.item = item; self.fill(r, null); old.delete(n); }
                else r = self.makeRow(item);
                rows.set(n, r);
                order.push(n);
            });
            old.forEach(function (r) { r.tr.remove(); });
            // put rows in order with the fewest moves
            var prev = null;
            order.forEach(function (n) {
                var tr = rows.get(n).tr;
                var want = prev ? prev.nextSibling : tbody.firstChild;
                if (want !== tr) tbody.insertBefore(tr, want);
                prev = tr;
            });
            this.rows = rows;
            this.order = order;
            this.pending.clear();
            // Only one page is on the page: each row says where it stands in the whole list.
            var first = (this.cfg().view.pageNo - 1) * this.cfg().view.pageSize;
            order.forEach(function (n, i) { setAttr(rows.get(n).tr, 'aria-rowindex', String(first + i + 2)); });
            if (this.cursor && !rows.has(this.cursor)) this.cursor = null;
            this.paintSelection();
            if (!items.length) {
                var v = this.cfg().view;
                this.showState(v.filter ? 'nomatch' : 'empty');
            } else this.showState('ok');
        },

        makeRow: function (item) {
            var tr = el('tr', 'row');
            tr.setAttribute('data-n', item.TaskNumber);
            tr.setAttribute('role', 'row');
            tr.id = 'task-' + item.TaskNumber;   // the grid's active descendant while it is the keyboard row
            var r = { tr: tr, item: item, cells: {} };
            var name = this.name;
            this.cfg().cols.forEach(function (c) {
                var td = el('td');
                td.setAttribute('role', 'gridcell');
                switch (c[0]) {
                case 'check':
                    td.className = 'check';
                    var box = el('input'); box.type = 'checkbox'; box.tabIndex = -1;
                    box.setAttribute('aria-label', '选择');
                    td.appendChild(box); r.cells.check = box; break;
                case 'name':
                    var song = el('div', 'song');
                    var line = el('span', 'n');
                    var title = el('span', 't');
                    var q = el('span', 'q');
                    line.appendChild(title); line.appendChild(q);
                    var singer = el('span', 's');
                    song.appendChild(line); song.appendChild(singer);
                    td.appendChild(song);
                    r.cells.name = { td: td, title: title, q: q, singer: singer }; break;
                case 'size': td.className = 'num'; r.cells.size = td; break;
                case 'progress':
                    var bar = el('div', 'bar'), track = el('div', 'track'), fill = el('div', 'fill'), pct = el('span', 'pct');
                    track.appendChild(fill); bar.appendChild(track); bar.appendChild(pct); td.appendChild(bar);
                    r.cells.progress = { fill: fill, pct: pct }; break;
                case 'speed': td.className = 'num'; r.cells.speed = td; break;
                case 'odd': td.className = 'num'; r.cells.odd = td; break;
                case 'state':
                    var st = el('div', 'state'), sic = icon('clock'), w = el('span', 'w'), why = el('span', 'why');
                    st.appendChild(sic); st.appendChild(w); st.appendChild(why); td.appendChild(st);
                    r.cells.state = { td: td, icon: sic.firstChild, w: w, why: why }; break;
                case 'end': td.className = 'num'; td.style.textAlign = 'left'; r.cells.end = td; break;
                case 'was':
                    var ws = el('div', 'state'), wic = icon('clock'), ww = el('span', 'w');
                    ws.appendChild(wic); ws.appendChild(ww); td.appendChild(ws);
                    r.cells.was = { icon: wic.firstChild, w: ww }; break;
                case 'acts':
                    var acts = el('div', 'acts');
                    if (name === 'Downloaded') {
                        acts.appendChild(button('播放', 'play', null, function () { Lists.rowAct('play', tr); }));
                        acts.appendChild(button('打开文件夹', 'folder', null, function () { Lists.rowAct('folder', tr); }));
                    } else {
                        acts.appendChild(button('还原', 'restore', null, function () { Lists.rowAct('restore', tr); }));
                    }
                    Array.prototype.forEach.call(acts.children, function (b) { b.tabIndex = -1; });
                    td.appendChild(acts); break;
                }
                tr.appendChild(td);
            });
            this.fill(r, null);
            return r;
        },

        // Writes the item's values into the row's cells; `which` limits it to some cells.
        fill: function (r, which) {
            var it = r.item, c = r.cells;
            var all = !which;
            var want = function (k) { return all || which.indexOf(k) >= 0; };
            var st = L.stateOf(it);
            {
                var cls = 'row ' + st.cls + (r.tr.classList.contains('sel') ? ' sel' : '') +
                    (r.tr.classList.contains('cursor') ? ' cursor' : '');
                if (r.tr.className !== cls) r.tr.className = cls;
            }
            if (c.name && want('name')) {
                var song = it.SongName || it.TaskName || it.TaskNumber;
                setText(c.name.title, song);
                var q = L.qualityLabel(it.Quality);
                setText(c.name.q, q);
                c.name.q.style.display = q ? '' : 'none';
                var singer = it.SingerName || '';
                setText(c.name.singer, singer + (it.LanguageName ? (singer ? ' · ' : '') + it.LanguageName : ''));
                setAttr(c.name.td, 'title', song + (singer ? ' — ' + singer : '') + '（编号 ' + it.TaskNumber + '）');
                if (c.check) setAttr(c.check, 'aria-label', '选择 ' + song);
            }
            if (c.size && want('size')) {
                var size = L.formatSize(it.FileSize);
                var work = L.toNumber(it.WorkSize);
                var st3 = L.toNumber(it.State);
                setText(c.size, size);
                setAttr(c.size, 'title', (this.name === 'Downloading' && work > 0 && st3 !== 5)
                    ? '已下载 ' + L.formatSize(work) + ' / ' + size : size);
            }
            if (c.progress && want('progress')) {
                var p = L.progressOf(it);
                var width = p.value + '%';
                if (c.progress.fill.style.width !== width) c.progress.fill.style.width = width;
                setText(c.progress.pct, p.label);
            }
            if (c.speed && want('speed')) {
                var s = L.toNumber(it.State);
                setText(c.speed, s === 3 ? (L.formatSpeedText(it.SpeedText) || '—') : '');
            }
            if (c.odd && want('odd')) {
                setText(c.odd, L.toNumber(it.State) === 3 ? (L.oddTimeOf(it) || '—') : '');
            }
            // the state cell follows the row's colour, whatever the report named
            if (c.state) {
                setText(c.state.w, st.word);
                setAttr(c.state.icon, 'href', '#i-' + STATE_ICON[st.cls]);
                var err = L.toNumber(it.State) === 6 && it.ErrorText ? it.ErrorText : '';
                setText(c.state.why, err);
                setAttr(c.state.td, 'title', err ? '出错：' + err : st.word);
            }
            if (c.end && all) c.end.textContent = L.formatEndTime(it.EndTime) || '—';
            if (c.was && all) { c.was.w.textContent = st.word; c.was.icon.setAttribute('href', '#i-' + STATE_ICON[st.cls]); }
        },

        showState: function (kind) {
            this.status = kind;
            var box = $id('list-empty');
            box.textContent = '';
            if (kind === 'ok') { box.classList.add('hidden'); this.updateButtons(); return; }
            box.classList.remove('hidden');
            var cfg = this.cfg();
            if (kind === 'error') {
                $id('rows').textContent = '';
                $id('pagebtns').textContent = '';
                this.rows = new Map(); this.order = [];
                box.appendChild(svgIcon('warn'));
                box.appendChild(el('div', 'big', '无法读取任务列表'));
                box.appendChild(el('div', null, '程序没有返回列表数据。请稍后重试；若一直如此，请重新启动程序。'));
                box.appendChild(button('重试', 'reload', null, function () { Lists.load(); }));
            } else if (kind === 'nomatch') {
                box.appendChild(svgIcon('search'));
                box.appendChild(el('div', 'big', '没有符合“' + cfg.view.filter + '”的任务'));
                box.appendChild(button('清除筛选', null, null, function () {
                    $id('filter').value = ''; cfg.view.setFilter(''); Lists.load();
                }));
            } else {
                box.appendChild(svgIcon(this.name === 'Recycled' ? 'trash' : this.name === 'Downloaded' ? 'done' : 'down'));
                box.appendChild(el('div', 'big', cfg.empty[0]));
                box.appendChild(el('div', null, cfg.empty[1]));
                if (cfg.empty[2]) box.appendChild(button(cfg.empty[2], 'music', 'primary', function () { show('catalogue'); }));
            }
            this.updateButtons();
        },

        renderPager: function () {
            var v = this.cfg().view, box = $id('pagebtns');
            box.textContent = '';
            var count = this.cfg().count;
            var info = '共 ' + count + ' 项';
            if (v.filter) info = '筛选结果 · 第 ' + v.pageNo + ' / ' + Math.max(1, v.pageCount) + ' 页';
            else if (v.pageCount > 1) info += ' · 第 ' + v.pageNo + ' / ' + v.pageCount + ' 页';
            $id('pageinfo').textContent = info;
            if (v.pageCount <= 1) return;
            var pg = function (label, to, disabled, on, title) {
                var b = el('button', 'pg' + (on ? ' on' : ''), label);
                b.type = 'button'; b.disabled = !!disabled;
                if (title) b.title = title;
                if (on) b.setAttribute('aria-current', 'page');
                b.addEventListener('click', function () { if (v.goTo(to)) { Lists.load(); $id('tablewrap').scrollTop = 0; } });
                box.appendChild(b);
            };
            pg('‹', v.pageNo - 1, v.pageNo <= 1, false, '上一页');
            v.pageButtons().forEach(function (n) {
                if (n === null) box.appendChild(el('span', 'gap', '…'));
                else pg(String(n), n, false, n === v.pageNo);
            });
            pg('›', v.pageNo + 1, v.pageNo >= v.pageCount, false, '下一页');
        },

        refreshCount: function (name) {
            var n = call(name, 'GetListCount', [], null);
            if (typeof n !== 'number' || !isFinite(n)) return;
            LISTS[name].count = n;
            var c = $id('count-' + name);
            c.textContent = n > 0 ? String(n) : '';
            c.classList.toggle('busy', name === 'Downloading' && n > 0);
            if (name === this.name) this.renderPagerInfoOnly();
        },
        renderPagerInfoOnly: function () {
            if (!this.name) return;
            var v = this.cfg().view;
            // rows in the whole list, the header row with them; unknown under a filter
            setAttr($id('table'), 'aria-rowcount', v.filter ? '-1' : String(this.cfg().count + 1));
            if (!v.filter) {
                var info = '共 ' + this.cfg().count + ' 项';
                if (v.pageCount > 1) info += ' · 第 ' + v.pageNo + ' / ' + v.pageCount + ' 页';
                $id('pageinfo').textContent = info;
            }
            this.paintSelection();
        },

        /* selection */
        paintSelection: function () {
            if (!this.name) return;
            var sel = this.cfg().sel, self = this;
            this.rows.forEach(function (r, n) {
                var on = sel.has(n);
                r.tr.classList.toggle('sel', on);
                r.tr.setAttribute('aria-selected', on ? 'true' : 'false');
                if (r.cells.check) r.cells.check.checked = on;
                r.tr.classList.toggle('cursor', n === self.cursor);
            });
            var active = this.cursor && this.rows.get(this.cursor);
            if (active) setAttr($id('table'), 'aria-activedescendant', active.tr.id);
            else $id('table').removeAttribute('aria-activedescendant');
            var page = $id('check-page');
            if (page) {
                var onPage = this.order.filter(function (n) { return sel.has(n); }).length;
                page.disabled = this.order.length === 0;
                page.checked = this.order.length > 0 && onPage === this.order.length;
                page.indeterminate = onPage > 0 && onPage < this.order.length;
            }
            this.renderSelbar();
            this.updateButtons();
        },
        renderSelbar: function () {
            var bar = $id('selbar'), cfg = this.cfg(), sel = cfg.sel, v = cfg.view;
            bar.textContent = '';
            if (sel.isEmpty()) { bar.classList.add('hidden'); return; }
            bar.classList.remove('hidden');
            if (sel.all) {
                bar.appendChild(el('span', null, '已选择全部 ' + cfg.count + ' 项（包括其他页）'));
            } else {
                bar.appendChild(el('span', null, '已选择 ' + sel.count() + ' 项'));
                // "everything" is only offered without a filter: "*" means the whole list
                if (!v.filter && cfg.count > this.order.length && this.order.every(function (n) { return sel.has(n); })) {
                    var all = el('button', null, '选择全部 ' + cfg.count + ' 项'); all.type = 'button';
                    all.addEventListener('click', function () { sel.selectAll(); Lists.paintSelection(); });
                    bar.appendChild(all);
                }
            }
            var clear = el('button', null, '取消选择'); clear.type = 'button';
            clear.addEventListener('click', function () { sel.clear(); Lists.paintSelection(); });
            bar.appendChild(clear);
        },
        updateButtons: function () {
            if (!this.name) return;
            var sel = this.cfg().sel, count = sel.count(this.cfg().count), rows = this.cfg().count > 0;
            Array.prototype.forEach.call(document.querySelectorAll('#toolbar [data-needs]'), function (b) {
                var need = b.getAttribute('data-needs');
                b.disabled = need === 'sel' ? count === 0 : need === 'one' ? count === 0 : !rows;
            });
        },
        checkPage: function (on) {
            this.cfg().sel.setPage(this.order, on);
            this.paintSelection();
        },
        rowClick: function (ev) {
            var tr = ev.target.closest('tr.row');
            if (!tr || ev.target.closest('.acts')) return;
            var n = tr.getAttribute('data-n'), sel = this.cfg().sel;
            if (ev.target.type === 'checkbox') sel.toggle(n, this.order);
            else sel.click(n, { ctrl: ev.ctrlKey || ev.metaKey, shift: ev.shiftKey }, this.order);
            this.cursor = n;
            this.paintSelection();
            $id('table').focus({ preventScroll: true });
        },
        key: function (ev) {
            if (ev.target !== $id('table')) return;
            var sel = this.cfg().sel, order = this.order, i = order.indexOf(this.cursor);
            var k = ev.key;
            if (k === 'ArrowDown' || k === 'ArrowUp') {
                ev.preventDefault();
                if (!order.length) return;
                i = i < 0 ? 0 : Math.max(0, Math.min(order.length - 1, i + (k === 'ArrowDown' ? 1 : -1)));
                this.cursor = order[i];
                if (ev.shiftKey) sel.click(this.cursor, { shift: true }, order);
                else if (!ev.ctrlKey) sel.click(this.cursor, {}, order);
                this.paintSelection();
                this.rows.get(this.cursor).tr.scrollIntoView({ block: 'nearest' });
            } else if (k === ' ') {
                ev.preventDefault();
                if (this.cursor) { sel.toggle(this.cursor, order); this.paintSelection(); }
            } else if ((k === 'a' || k === 'A') && (ev.ctrlKey || ev.metaKey)) {
                ev.preventDefault();
                if (this.cfg().view.filter) sel.setPage(order, true); else sel.selectAll();
                this.paintSelection();
            } else if (k === 'Delete') {
                ev.preventDefault();
                if (!sel.isEmpty()) this.act('delete');
            } else if (k === 'Enter') {
                ev.preventDefault();
                var nums = sel.isEmpty() ? (this.cursor ? [this.cursor] : []) : null;
                this.enter(nums);
            } else if (k === 'Escape') {
                if (!sel.isEmpty()) { ev.preventDefault(); sel.clear(); this.paintSelection(); }
            } else if (k === 'Home' || k === 'End') {
                ev.preventDefault();
                if (!order.length) return;
                this.cursor = order[k === 'Home' ? 0 : order.length - 1];
                sel.click(this.cursor, {}, order);
                this.paintSelection();
                this.rows.get(this.cursor).tr.scrollIntoView({ block: 'nearest' });
            }
        },
        enter: function (numbers) {
            var what = this.cfg().enter;
            if (!what) return;
            if (numbers && numbers.length) {
                var sel = this.cfg().sel;
                sel.click(numbers[0], {}, this.order);
                this.paintSelection();
            }
            this.act(what);
        },
        firstSelected: function () {
            var sel = this.cfg().sel;
            if (sel.all) return this.order[0] || null;
            var nums = sel.numbers();
            for (var i = 0; i < this.order.length; i++) if (nums.indexOf(this.order[i]) >= 0) return this.order[i];
            return nums[0] || null;
        },
        rowAct: function (what, tr) {
            var n = tr.getAttribute('data-n');
            if (what === 'play') { call('Downloaded', 'PlayTask', [n]); notice('正在打开歌曲…'); }
            else if (what === 'folder') { call('Downloaded', 'FolderTask', [n]); notice('正在打开文件夹…'); }
            else if (what === 'restore') { call('Recycled', 'RestoreTasks', [n]); notice('已还原 1 个任务'); }
        },
        // Toolbar and keyboard verbs. The program asks its own questions (delete, empty).
        act: function (what) {
            var cfg = this.cfg(), sel = cfg.sel, text = sel.text(), count = sel.count(cfg.count);
            var need = function () { if (!count) { notice('请先选择任务'); return false; } return true; };
            switch (what) {
            case 'start':
                if (!need()) return;
                call('Downloading', 'StartTasks', [text]);
                // without a user the program answers with the sign-in box instead
                if (Account.signedIn) notice('已开始 ' + count + ' 个任务');
                break;
            case 'pause':
                if (!need()) return;
                call('Downloading', 'StopTasks', [text]);
                notice('已暂停 ' + count + ' 个任务');
                break;
            case 'startAll':
                if (!cfg.count) { notice('没有可以开始的任务'); return; }
                call('Downloading', 'StartTasks', ['*']);
                if (Account.signedIn) notice('已开始全部任务');
                break;
            case 'pauseAll':
                if (!cfg.count) { notice('没有正在进行的任务'); return; }
                call('Downloading', 'StopTasks', ['*']); notice('已暂停全部任务'); break;
            case 'import':
                call('Downloading', 'ImportTasks', []); break;
            case 'delete':
                if (!need()) return;
                call(this.name, 'DeleteTasks', [text]);
                break;
            case 'play':
            case 'folder':
                var n = this.firstSelected();
                if (!n) { notice('请先选择一首歌曲'); return; }
                call('Downloaded', what === 'play' ? 'PlayTask' : 'FolderTask', [n]);
                notice(what === 'play' ? '正在打开歌曲…' : '正在打开文件夹…');
                break;
            case 'restore':
                if (!need()) return;
                call('Recycled', 'RestoreTasks', [text]);
                notice('已还原 ' + count + ' 个任务');
                break;
            case 'clean':
                call('Recycled', 'CleanTasks', []); break;
            }
        },

        /* page function helpers */
        added: function (name, items) {
            // A task lives in one list only: one that arrives here has left the list shown.
            if (this.name && name !== this.name) {
                var self = this, gone = items.map(function (it) { return it && it.TaskNumber; })
                    .filter(function (n) { return typeof n === 'string' && self.rows.has(n); });
                if (gone.length) this.deleted(this.name, gone);
            }
            var other = this;
            ['Downloading', 'Downloaded', 'Recycled'].forEach(function (n) { if (n !== name) other.countSoon(n); });
            this.refreshCount(name);
            if (name === this.name && LISTS[current]) this.scheduleReload();
        },
        deleted: function (name, numbers) {
            // "all" was answered by this removal; it must not linger over what comes next
            if (LISTS[name].sel.all) LISTS[name].sel.clear(); else LISTS[name].sel.remove(numbers);
            if (name === this.name) {
                var self = this;
                numbers.forEach(function (n) {
                    var r = self.rows.get(n);
                    if (r) { r.tr.remove(); self.rows.delete(n); self.pending.delete(n); }
                });
                this.order = this.order.filter(function (n) { return self.rows.has(n); });
                if (this.cursor && !this.rows.has(this.cursor)) this.cursor = null;
                this.paintSelection();
                if (LISTS[current]) this.scheduleReload();
            }
            this.refreshCount(name);
        },
        cleared: function (name) {
            LISTS[name].sel.clear();
            if (name === this.name) {
                $id('rows').textContent = '';
                this.rows = new Map(); this.order = []; this.pending.clear(); this.cursor = null;
                if (LISTS[current]) this.load();
            }
            this.refreshCount(name);
        },
        // A change report: remembered now, written into the row at the next paint.
        // Reports arrive up to ten times a second per task; the rows are painted at
        // most every PAINT_MS. Each painted frame also costs the program's main
        // thread (it composes the window's picture), which is the thread that answers
        // the page's queries; a quiet list still shows a single change at once.
        updated: function (name, item, fields) {
            if (!item || typeof item.TaskNumber !== 'string') return;
            if (name !== this.name || !this.rows.has(item.TaskNumber)) {
                if (/\bState\b/.test(fields)) this.countSoon(name);
                return;
            }
            var p = this.pending.get(item.TaskNumber);
            var cells = L.cellsFor(fields);
            if (p) { p.item = item; cells.forEach(function (c) { if (p.cells.indexOf(c) < 0) p.cells.push(c); }); }
            else this.pending.set(item.TaskNumber, { item: item, cells: cells });
            if (/\bState\b/.test(fields)) this.countSoon(name);
            if (!this.paintTimer) {
                var wait = Math.max(0, this.painted + PAINT_MS - performance.now());
                this.paintTimer = setTimeout(function () { Lists.flush(); }, wait);
            }
        },
        flush: function () {
            this.paintTimer = 0;
            this.painted = performance.now();
            var self = this;
            this.pending.forEach(function (p, n) {
                var r = self.rows.get(n);
                if (!r) return;
                r.item = p.item;
                if (p.cells.length) self.fill(r, p.cells);
            });
            this.pending.clear();
        },
        countTimer: {},
        countSoon: function (name) {
            clearTimeout(this.countTimer[name]);
            this.countTimer[name] = setTimeout(function () { Lists.refreshCount(name); }, 300);
        }
    };

    var STATE_ICON = { 'st-none': 'clock', 'st-wait': 'clock', 'st-down': 'down', 'st-pause': 'pause',
                       'st-error': 'warn', 'st-done': 'done' };
    function svgIcon(name) { var s = icon(name); s.setAttribute('class', ''); return s; }

    /* ---------- settings ---------- */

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

    /* ---------- status bar ---------- */

    var Speed = {
        samples: [],
        push: function (bps) {
            this.samples.push(bps);
            if (this.samples.length > 60) this.samples.shift();
            $id('speed-text').textContent = L.formatRate(bps);
            this.draw();
        },
        draw: function () {
            var c = $id('spark'), g = c.getContext('2d');
            var dpr = window.devicePixelRatio || 1;
            if (c.width !== Math.round(120 * dpr)) { c.width = Math.round(120 * dpr); c.height = Math.round(20 * dpr); }
            g.setTransform(dpr, 0, 0, dpr, 0, 0);
            var w = 120, h = 20, s = this.samples;
            g.clearRect(0, 0, w, h);
            // The baseline over the whole minute, so a short history reads as a chart.
            g.fillStyle = '#d5dce4';
            g.fillRect(0, h - 1, w, 1);
            var max = Math.max.apply(null, s.concat([1]));
            g.beginPath();
            for (var i = 0; i < s.length; i++) {
                var x = w - (s.length - 1 - i) * (w / 59);
                var y = h - 2 - (s[i] / max) * (h - 4);
                if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
            }
            g.strokeStyle = '#1a64d6'; g.lineWidth = 1.5; g.stroke();
            c.title = '最近一分钟：最高 ' + L.formatRate(max === 1 ? 0 : max);
            if (s.length > 1) {
                g.lineTo(w, h - 1); g.lineTo(w - (s.length - 1) * (w / 59), h - 1); g.closePath();
                g.fillStyle = 'rgba(26,100,214,.12)'; g.fill();
            }
        }
    };

    var Taste = {
        init: function () {
            $id('taste-start').addEventListener('click', function () {
                call('Downloading', 'StartTaste', []);
                $id('taste-start').disabled = true;
                notice('正在开启试用加速…');
            });
        },
        refresh: function () {
            var t = null;
            try { t = JSON.parse(call('Downloading', 'GetTaste', [], '') || 'null'); } catch (e) { t = null; }
            if (t && typeof t === 'object') this.show(L.toNumber(t.Status), t.Hint);
        },
        show: function (state, hint) {
            var box = $id('taste'), text = $id('taste-text'), btn = $id('taste-start');
            box.className = '';
            hint = typeof hint === 'string' ? hint : '';
            switch (state) {
            case 1: text.textContent = hint || '开通会员，提升下载速度！'; btn.classList.remove('hidden'); btn.disabled = false; break;
            case 2: box.className = 'tasting'; text.textContent = hint; btn.classList.add('hidden'); break;
            case 3: box.className = 'good'; text.textContent = hint; btn.classList.add('hidden'); break;
            case 4: box.className = 'poor'; text.textContent = hint; btn.classList.add('hidden'); break;
            default: box.className = 'hidden';
            }
            text.title = text.textContent;
        }
    };

    /* ---------- keyboard, globally ---------- */

    function initKeys() {
        document.addEventListener('keydown', function (ev) {
            if (ev.key === 'Escape' && !$id('overlay').classList.contains('hidden')) { Account.close(); return; }
            // Ctrl+A and Delete act on the list also when focus sits on the page, not in a field
            var inField = ev.target.closest && ev.target.closest('input, select, textarea');
            if (!inField && LISTS[current] && ev.target !== $id('table') &&
                ((ev.ctrlKey && (ev.key === 'a' || ev.key === 'A')) || ev.key === 'Delete')) {
                $id('table').focus({ preventScroll: true });
                Lists.key({ target: $id('table'), key: ev.key, ctrlKey: ev.ctrlKey, metaKey: ev.metaKey,
                            shiftKey: ev.shiftKey, preventDefault: function () { ev.preventDefault(); } });
            }
        });
        // No text selection or drag of page parts; no context menu of our own.
        document.addEventListener('dragstart', function (ev) { ev.preventDefault(); });
    }

    /* ---------- page functions the program calls ---------- */

    var webStarted = false;
    window.InitWeb = function () {
        webStarted = true;
        Catalogue.start();
        ['Downloading', 'Downloaded', 'Recycled'].forEach(function (n) { Lists.refreshCount(n); });
        if (LISTS[current]) Lists.load();
        Taste.refresh();
    };
    window.ShowLoginBox = function () { Account.open('请先登录，再添加或开始下载任务。'); };
    window.ShowDebugHint = function (text) {
        var h = $id('hint');
        h.textContent = String(text == null ? '' : text);
        h.title = h.textContent;
    };
    window.DoLogInResult = function (res) { Account.result(res); };
    window.UpdateTotalSpeed = function (text) {
        var bps = L.parseTotalSpeed(text);
        Speed.push(isNaN(bps) ? 0 : bps);
    };
    window.UpdateMyVip = function (level) { Account.vip(level); };
    window.UpdateTaskItem = function (list, item, fields) { if (LISTS[list]) Lists.updated(list, item, String(fields || '')); };
    window.AddTaskItems = function (list, items) {
        if (!LISTS[list]) return;
        Lists.added(list, Array.isArray(items) ? items : []);
        if (!Array.isArray(items) || !items.length) return;
        if (list === 'Downloading') notice('已添加 ' + items.length + ' 个下载任务');
        else if (list === 'Downloaded') {
            var first = items[0] || {};
            notice(items.length === 1 ? '下载完成：' + (first.SongName || first.TaskName || first.TaskNumber || '')
                                      : items.length + ' 首歌曲下载完成');
        }
    };
    window.DeleteTaskItems = function (list, numbers) { if (LISTS[list]) Lists.deleted(list, L.splitNumbers(numbers)); };
    window.ClearTaskItems = function (list) { if (LISTS[list]) Lists.cleared(list); };
    window.UpdateSongItem = function (numbers, state) { Catalogue.songs(L.splitNumbers(numbers), Number(state)); };
    window.UpdateTaste = function (state, hint) { Taste.show(Number(state), hint); };
    window.SetEnabled = function (name, on) {
        if (name === 'GoBack' || name === 'GoForward') Catalogue.enabled(name, Number(on) === 1);
    };

    /* ---------- start ---------- */

    initChrome();
    initNav();
    initKeys();
    Account.init();
    Catalogue.init();
    Lists.init();
    Settings.init();
    Taste.init();
    Speed.draw();
    ['Downloading', 'Downloaded', 'Recycled'].forEach(function (n) { Lists.refreshCount(n); });
    // Operators mostly watch progress: open on the downloading list, or on the
    // catalogue when there is nothing to watch yet.
    show(LISTS.Downloading.count > 0 ? 'Downloading' : 'catalogue');
    // The service may have answered before this page finished loading.
    var early = call('Application', 'GetAppUrls', [], '');
    if (!webStarted && typeof early === 'string' && early.indexOf('"Catalogue"') >= 0) window.InitWeb();
    else if (!webStarted) {
        Catalogue.empty('正在连接曲库服务…', '连接成功后曲库会显示在这里。', false);
        Catalogue.settle();
        setTimeout(function () {
            if (webStarted) return;
            Catalogue.empty('仍在连接曲库服务…', '服务暂时没有响应，程序会自动重试；下方状态栏显示当前的连接情况。', false);
            $id('cat-spin').classList.add('still');
        }, 10000);
    }
    window.ZantPage = { show: show, Lists: Lists, Settings: Settings };
})();
