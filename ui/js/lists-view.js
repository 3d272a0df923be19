/* The task lists, first part: the three lists' columns, the view of the list shown
 * (header, toolbar, rows, empty states, pager, counts) and the change reports that
 * keep its rows current. Selection and keys follow in lists-selection.js, the verbs
 * and the page-function helpers in lists-actions.js. */
(function (Z) {
    'use strict';
    var L = Z.L, $id = Z.$id, call = Z.call, el = Z.el, icon = Z.icon, button = Z.button,
        setText = Z.setText, setAttr = Z.setAttr, frames = Z.frames;

    var PAINT_MS = 1000;
    var TICK_SLACK_MS = 300;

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
            empty: ['回收站是空的', '删除的任务会先放到这里，可以随时还原（勾选“同时删除文件”删除的除外，它们不进回收站）。', ''],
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
        rows: new Map(),       // task number -> { tr, item, fig (its figures), cells }
        order: [],             // task numbers as shown
        cursor: null,          // keyboard row
        status: 'idle',        // 'ok', 'empty', 'error'
        reports: new L.ChangeReports(PAINT_MS),   // change reports waiting for the next paint
        paintTimer: 0,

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
            bar.classList.remove('errors-shown');
            var sel = function (b) { b.setAttribute('data-needs', 'sel'); return b; };
            if (name === 'Downloading') {
                bar.appendChild(sel(button('开始', 'play', null, function () { Lists.act('start'); })));
                bar.appendChild(sel(button('暂停', 'pause', null, function () { Lists.act('pause'); })));
                bar.appendChild(sel(button('删除', 'trash', 'danger', function () { Lists.act('delete'); })));
                bar.appendChild(el('span', 'sep'));
                bar.appendChild(button('全部开始', 'playall', null, function () { Lists.act('startAll'); }));
                bar.appendChild(button('全部暂停', 'pauseall', null, function () { Lists.act('pauseAll'); }));
                var retry = button('全部重试', 'reload', null, function () { Lists.act('retryAll'); });
                retry.id = 'retry-all';
                bar.appendChild(retry);
                bar.appendChild(el('span', 'sep'));
                bar.appendChild(button('导入任务', 'import', null, function () { Lists.act('import'); }));
                this.buildErrorFilter(bar);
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
        // One round trip: the answer brings every count the page shows with it.
        load: function () {
            // This read brings what a waiting one would.
            frames.drop('reload');
            frames.drop('counts');
            var name = this.name, list = this.viewName();
            // Failed tasks have no speed or time left: their reasons get that room.
            $id('table').classList.toggle('errors-view', list === 'Errors');
            var page = L.readPage(this.cfg().view, function (filter, sort, size, no) {
                return call('Application', 'GetListView', [list, filter, sort, size, no], null);
            });
            if (!page.ok) { this.showState('error'); return; }
            if (page.counts) this.showCounts(page.counts); else this.refreshCounts();
            if (page.loading) { this.showLoading(name); return; }
            this.render(page.list);
            this.renderPager();
        },
        // The list is still being read at start: a short notice instead of rows (not
        // "empty"), and the page asked again until it comes.
        showLoading: function (name) {
            this.status = 'loading';
            $id('rows').textContent = '';
            $id('pagebtns').textContent = '';
            this.rows = new Map(); this.order = [];
            var box = $id('list-empty');
            box.textContent = '';
            box.classList.remove('hidden');
            box.appendChild(el('div', 'big', '正在读取任务列表…'));
            clearTimeout(this.loadingTimer);
            this.loadingTimer = setTimeout(function () { if (Lists.name === name) Lists.load(); }, 300);
        },
        // The page read again at the next slot of the program's reports, with
        // the rest of their burst; it brings the counts along.
        scheduleReload: function () {
            frames.drop('counts');
            frames.soon('reload', function () {
                if (Lists.name && LISTS[Z.current]) Lists.load(); else Lists.refreshCounts();
            });
        },

        render: function (items) {
            var tbody = $id('rows'), old = this.rows, rows = new Map(), order = [];
            var self = this;
            // Rows of tasks that left the page carry the new ones, in their
            // places: turning a page of a long list writes texts into the rows
            // it has instead of building and laying out new ones. Not in the
            // downloading list, whose rows keep what the operator does with them.
            var spare = [];
            if (this.name !== 'Downloading') {
                var wanted = new Set();
                items.forEach(function (item) { wanted.add(item.TaskNumber); });
                old.forEach(function (r, n) { if (!wanted.has(n)) spare.push(r); });
                spare.forEach(function (r) { old.delete(r.tr.getAttribute('data-n')); });
            }
            items.forEach(function (item) {
                var n = item.TaskNumber;
                if (rows.has(n)) return;
                var r = old.get(n);
                if (r) { self.setItem(r, item); self.fill(r, null); old.delete(n); }
                else if (spare.length) { r = spare.shift(); self.carry(r, item); }
                else r = self.makeRow(item);
                rows.set(n, r);
                order.push(n);
            });
            spare.forEach(function (r) { r.tr.remove(); });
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
            this.reports.clear();
            // Only one page is on the page: each row says where it stands in the whole list.
            this.numberRows();
            if (this.cursor && !rows.has(this.cursor)) this.cursor = null;
            this.paintSelection();
            if (!items.length) {
                var v = this.cfg().view;
                this.showState(v.filter ? 'nomatch' : 'empty');
            } else this.showState('ok');
        },

        // Only one page is on the page: each row says where it stands in the whole list.
        numberRows: function () {
            var rows = this.rows, first = (this.cfg().view.pageNo - 1) * this.cfg().view.pageSize;
            this.order.forEach(function (n, i) { setAttr(rows.get(n).tr, 'aria-rowindex', String(first + i + 2)); });
        },

        makeRow: function (item) {
            var tr = el('tr', 'row');
            tr.setAttribute('data-n', item.TaskNumber);
            tr.setAttribute('role', 'row');
            tr.id = 'task-' + item.TaskNumber;   // the grid's active descendant while it is the keyboard row
            var r = { tr: tr, item: null, fig: null, cells: {} };
            this.setItem(r, item);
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
                case 'speed': td.className = 'num'; r.cells.speed = td.appendChild(el('div', 'cv')); break;
                case 'odd': td.className = 'num'; r.cells.odd = td.appendChild(el('div', 'cv')); break;
                case 'state':
                    var st = el('div', 'state'), sic = icon('clock'), w = el('span', 'w'), why = el('span', 'why');
                    var hint = el('span', 'hint'), retry = el('span', 'hint retry');
                    st.appendChild(sic); st.appendChild(w); st.appendChild(why); st.appendChild(hint); st.appendChild(retry);
                    td.appendChild(st);
                    r.cells.state = { td: td, icon: sic.firstChild, w: w, why: why, hint: hint, retry: retry }; break;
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

        // A row of a task that left the page, given to another task.
        carry: function (r, item) {
            r.tr.setAttribute('data-n', item.TaskNumber);
            r.tr.id = 'task-' + item.TaskNumber;
            this.setItem(r, item);
            this.fill(r, null);
        },

        // A row's item and its figures, read once as the item arrives.
        setItem: function (r, item) { r.item = item; r.fig = L.taskFigures(item); },

        // Writes the row's figures into its cells; `which` limits it to some cells.
        fill: function (r, which) {
            var it = r.item, f = r.fig, c = r.cells;
            var all = !which;
            var want = function (k) { return all || which.indexOf(k) >= 0; };
            var recoloured = false;
            {
                var cls = 'row ' + f.cls + (r.tr.classList.contains('sel') ? ' sel' : '') +
                    (r.tr.classList.contains('cursor') ? ' cursor' : '');
                if (r.tr.className !== cls) { r.tr.className = cls; recoloured = true; }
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
                setText(c.size, f.sizeText);
                setAttr(c.size, 'title', (this.name === 'Downloading' && f.workBytes > 0 && f.state !== 5)
                    ? '已下载 ' + L.formatSize(f.workBytes) + ' / ' + f.sizeText : f.sizeText);
            }
            if (c.progress && want('progress')) {
                var width = f.progress + '%';
                if (c.progress.fill.style.width !== width) c.progress.fill.style.width = width;
                setText(c.progress.pct, f.progressText);
            }
            if (c.speed && want('speed')) setText(c.speed, f.speedText);
            if (c.odd && want('odd')) setText(c.odd, f.leftText);
            // The state cell follows the row's colour and the progress (a task
            // connecting, then downloading), whatever the report named; its
            // retry and actions change only with the state.
            if (c.state) {
                setText(c.state.w, f.word);
                setAttr(c.state.icon, 'href', '#i-' + STATE_ICON[f.cls]);
                this.fillError(c.state, f);
            }
            if (c.state && (recoloured || want('state'))) {
                this.fillRetry(r);
                if (this.name === 'Downloading') Z.CertsUi.rowAction(c.state.td, it);
            }
            if (c.end && all) c.end.textContent = L.formatEndTime(it.EndTime) || '—';
            if (c.was && all) { c.was.w.textContent = f.word; c.was.icon.setAttribute('href', '#i-' + STATE_ICON[f.cls]); }
        },

        // A failed task's reason in full and, beside it, what the operator can do.
        fillError: function (cell, f) {
            setText(cell.why, f.error);
            setText(cell.hint, f.hint);
            setAttr(cell.td, 'title', f.error ? '出错：' + f.error + (f.hint ? '\n' + f.hint : '') : f.word);
        },

        // A failed task's automatic retry counts down in its row. The program
        // pushes only the due time; one ticker, running while some row waits,
        // rewrites those rows' countdowns.
        retryRows: new Set(),
        retryTimer: null,
        retryText: function (dueMs, nowMs) {
            var s = Math.ceil((dueMs - nowMs) / 1000);
            if (!(s > 0)) return '即将重试';
            return s < 60 ? s + ' 秒后重试' : Math.ceil(s / 60) + ' 分钟后重试';
        },
        fillRetry: function (r) {
            var cell = r.cells.state;
            if (!cell || !cell.retry) return;
            var due = r.fig.state === 6 ? Number(r.item && r.item.RetryDue) : 0;
            if (!(due > 0)) {
                setText(cell.retry, '');
                this.retryRows.delete(r);
                return;
            }
            setText(cell.retry, this.retryText(due, Date.now()));
            this.retryRows.add(r);
            if (!this.retryTimer) {
                var self = this;
                this.retryTimer = setInterval(function () { self.retryTick(); }, 1000);
            }
        },
        retryTick: function () {
            var self = this;
            this.retryRows.forEach(function (r) {
                if (!r.tr.isConnected) self.retryRows.delete(r);
                else self.fillRetry(r);
            });
            if (!this.retryRows.size) { clearInterval(this.retryTimer); this.retryTimer = null; }
        },

        // The downloading list's failed tasks: how many, and a switch to show only them.
        errorsOnly: false,
        buildErrorFilter: function (bar) {
            var b = button('只看出错', null, 'errors', function () {
                Lists.errorsOnly = !Lists.errorsOnly;
                Lists.cfg().view.goTo(1);
                Lists.load();
            });
            b.id = 'errors-only';
            b.setAttribute('aria-pressed', String(this.errorsOnly));
            var n = el('span', 'count', '');
            n.id = 'error-count';
            b.appendChild(n);
            bar.appendChild(b);
            bar.classList.add('errors-shown');
            this.refreshErrors();
        },
        // Shows the count of failed tasks last read (with the other counts).
        refreshErrors: function () {
            var b = $id('errors-only');
            if (!b || this.name !== 'Downloading') return;
            var n = this.errorCount;
            $id('error-count').textContent = n > 0 ? String(n) : '';
            b.classList.toggle('on', this.errorsOnly);
            b.classList.toggle('has', n > 0);
            b.setAttribute('aria-pressed', String(this.errorsOnly));
            b.title = this.errorsOnly ? '显示全部任务' : n > 0 ? '只显示出错的 ' + n + ' 个任务' : '没有出错的任务';
        },
        // The tasks the pager counts: only the failed ones while they alone are shown.
        errorCount: 0,
        pagerCount: function () {
            return this.name === 'Downloading' && this.errorsOnly ? this.errorCount : this.cfg().count;
        },
        // The list function a page of the shown list comes from.
        pageFunction: function () {
            return this.name === 'Downloading' && this.errorsOnly ? 'GetErrorList' : 'GetList';
        },
        // The list of the shown view as GetListView names it.
        viewName: function () {
            return this.name === 'Downloading' && this.errorsOnly ? 'Errors' : this.name;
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
                box.appendChild(Z.svgIcon('warn'));
                box.appendChild(el('div', 'big', '无法读取任务列表'));
                box.appendChild(el('div', null, '程序没有返回列表数据。请稍后重试；若一直如此，请重新启动程序。'));
                box.appendChild(button('重试', 'reload', null, function () { Lists.load(); }));
            } else if (kind === 'nomatch') {
                box.appendChild(Z.svgIcon('search'));
                box.appendChild(el('div', 'big', '没有符合“' + cfg.view.filter + '”的任务'));
                box.appendChild(button('清除筛选', null, null, function () {
                    $id('filter').value = ''; cfg.view.setFilter(''); Lists.load();
                }));
            } else {
                box.appendChild(Z.svgIcon(this.name === 'Recycled' ? 'trash' : this.name === 'Downloaded' ? 'done' : 'down'));
                box.appendChild(el('div', 'big', cfg.empty[0]));
                box.appendChild(el('div', null, cfg.empty[1]));
                if (cfg.empty[2]) box.appendChild(button(cfg.empty[2], 'music', 'primary', function () { Z.show('catalogue'); }));
            }
            this.updateButtons();
        },

        renderPager: function () {
            var v = this.cfg().view, box = $id('pagebtns');
            box.textContent = '';
            $id('pageinfo').textContent = v.pagerText(this.pagerCount());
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

        // Every list's count and the failed tasks', in one round trip; `name`
        // (the list that changed) is kept for the callers: all are read anyway.
        refreshCount: function () { this.refreshCounts(); },
        refreshCounts: function () {
            frames.drop('counts');
            var counts = L.parseCounts(call('Application', 'GetListCounts', [], null));
            if (counts) this.showCounts(counts);
        },
        showCounts: function (counts) {
            L.LIST_NAMES.forEach(function (name) {
                var n = counts[name];
                LISTS[name].count = n;
                var c = $id('count-' + name);
                setText(c, n > 0 ? String(n) : '');
                c.classList.toggle('busy', name === 'Downloading' && n > 0);
            });
            this.errorCount = counts.Errors;
            this.refreshErrors();
            this.renderPagerInfoOnly();
        },
        renderPagerInfoOnly: function () {
            if (!this.name) return;
            var v = this.cfg().view;
            // rows in the whole list, the header row with them; unknown under a filter
            setAttr($id('table'), 'aria-rowcount', v.filter ? '-1' : String(this.pagerCount() + 1));
            if (!v.filter) $id('pageinfo').textContent = v.pagerText(this.pagerCount());
            this.paintSelection();
        },

        // A change report: remembered now, written into the row at the next paint.
        // Reports arrive up to four times a second per task: a task's figures are
        // painted at most every PAINT_MS, with the status bar's figure, which the
        // program sends once a second. A change of state (paused, finished, an
        // error) and a single change in a quiet list are painted at the next slot
        // of the program's reports (Z.frames), a few hundredths of a second on;
        // the changes of a burst share it, and each painted frame, however small
        // the change, costs a picture of the whole window.
        updated: function (name, item, fields) {
            if (!item || typeof item.TaskNumber !== 'string') return;
            var state = L.changesState(fields);
            // a change of state moves the counts, the failed tasks' one too
            if (state) this.countSoon();
            if (name !== this.name || !this.rows.has(item.TaskNumber)) return;
            this.reports.note(item.TaskNumber, item, fields);
            if (state) { this.paintSoon(); return; }
            if (this.paintTimer || frames.has('rows')) return;
            // A little later than due: the status bar's figure, due about
            // then, usually takes the rows along in its own frame.
            var wait = this.reports.delay(performance.now());
            if (wait > 0) {
                this.paintTimer = setTimeout(function () { Lists.paintTimer = 0; Lists.paintSoon(); }, wait + TICK_SLACK_MS);
            } else {
                this.paintSoon();
            }
        },
        // What waits for a paint, at the next slot.
        paintSoon: function () {
            clearTimeout(this.paintTimer);
            this.paintTimer = 0;
            frames.soon('rows', function () { Lists.flush(); });
        },
        // The same, when the status bar's figure comes: its frame takes them along.
        paintNow: function () {
            if (this.reports.size()) this.paintSoon();
        },
        flush: function () {
            clearTimeout(this.paintTimer);
            this.paintTimer = 0;
            var self = this;
            this.reports.take(performance.now()).forEach(function (e) {
                var r = self.rows.get(e[0]);
                if (!r) return;
                self.setItem(r, e[1].item);
                if (e[1].cells.length) self.fill(r, e[1].cells);
            });
        },
        // The counts read at the next slot, once for a burst of changes of any
        // list (a page read meanwhile brings them along).
        countSoon: function () {
            if (frames.has('reload')) return;
            frames.soon('counts', function () { Lists.refreshCounts(); });
        }
    };

    var STATE_ICON = { 'st-none': 'clock', 'st-wait': 'clock', 'st-down': 'down', 'st-pause': 'pause',
                       'st-error': 'warn', 'st-done': 'done' };

    Z.LISTS = LISTS;
    Z.Lists = Lists;
})(window.ZantUi);
