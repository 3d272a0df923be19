/* Page logic without the DOM: formatting of the task item fields, the selection
 * of a list, its paging and sort state, which cells a change report touches and how
 * reports gather between paints, how a page is read back when rows went away, and
 * what a move between lists means for the list shown.
 * Runs in the page (global ZantLogic) and under node for the tests. */
(function (root) {
    'use strict';

    var UNITS = ['KB', 'MB', 'GB', 'TB'];

    function toNumber(text) {
        if (typeof text === 'number') return isFinite(text) ? text : NaN;
        if (typeof text !== 'string') return NaN;
        var t = text.trim();
        if (t === '' || !/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t)) return NaN;
        return Number(t);
    }

    // Bytes as the operator reads them: "812 B", "45.0 MB", "2.00 GB"; three significant
    // digits keep the column narrow. Unknown or negative sizes show a dash.
    function formatSize(bytes) {
        var n = toNumber(bytes);
        if (isNaN(n) || n < 0) return '—';
        if (n < 1024) return Math.round(n) + ' B';
        var i = -1;
        while (n >= 1024 && i < UNITS.length - 1) { n /= 1024; i++; }
        var digits = n >= 100 ? 0 : n >= 10 ? 1 : 2;
        var text = n.toFixed(digits);
        if (Number(text) >= 1024 && i < UNITS.length - 1) { n = Number(text) / 1024; i++; text = n.toFixed(2); }
        return text + ' ' + UNITS[i];
    }

    // Bytes per second; speeds below 1 KB/s still read as KB/s, with one decimal.
    function formatRate(bytesPerSecond) {
        var n = toNumber(bytesPerSecond);
        if (isNaN(n) || n < 0) return '—';
        var kb = n / 1024;
        if (kb < 1000) return (kb < 10 ? kb.toFixed(1) : Math.round(kb).toString()) + ' KB/s';
        var mb = kb / 1024;
        if (mb < 1000) return (mb < 10 ? mb.toFixed(2) : mb < 100 ? mb.toFixed(1) : Math.round(mb).toString()) + ' MB/s';
        return (mb / 1024).toFixed(2) + ' GB/s';
    }

    // The task's speed text ("1234.56 KB/s", "-" while suspended, "" without a worker)
    // as bytes per second; NaN when there is no speed to show.
    function parseSpeedText(text) {
        if (typeof text !== 'string') return NaN;
        var m = /^\s*([0-9]+(?:\.[0-9]+)?)\s*(B|KB|MB|GB)\/s\s*$/i.exec(text);
        if (!m) return NaN;
        var scale = { B: 1, KB: 1024, MB: 1048576, GB: 1073741824 }[m[2].toUpperCase()];
        return Number(m[1]) * scale;
    }

    function formatSpeedText(text) {
        var bps = parseSpeedText(text);
        return isNaN(bps) ? '' : formatRate(bps);
    }

    // The remaining-time text "hh:mm:ss" (hours unbounded) shortened to "m:ss" or
    // "h:mm:ss"; "-", "-:-:-" and "" mean unknown and show nothing.
    function formatOddTime(text) {
        if (typeof text !== 'string') return '';
        var m = /^\s*(\d+):(\d{1,2}):(\d{1,2})\s*$/.exec(text);
        if (!m) return '';
        var h = Number(m[1]), min = Number(m[2]), s = Number(m[3]);
        var ss = (s < 10 ? '0' : '') + s;
        if (h === 0) return min + ':' + ss;
        return h + ':' + (min < 10 ? '0' : '') + min + ':' + ss;
    }

    // The same text as a number of seconds; NaN when unknown.
    function oddSeconds(text) {
        if (typeof text !== 'string') return NaN;
        var m = /^\s*(\d+):(\d{1,2}):(\d{1,2})\s*$/.exec(text);
        return m ? Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) : NaN;
    }

    // The time left of a running task as shown: unknown (empty) until it has a
    // speed, since the program counts "00:00:00" left before the first bytes.
    function oddTimeOf(item) {
        var bps = parseSpeedText(item && item.SpeedText);
        return bps > 0 ? formatOddTime(item.OddTime) : '';
    }

    // Progress as a bar width (0-100) and a label. The label never rounds up to 100 %
    // before the task is complete.
    function progressOf(item) {
        var p = toNumber(item && item.Progress);
        if (isNaN(p)) p = 0;
        p = Math.max(0, Math.min(100, p));
        var shown = Math.floor(p * 10) / 10;
        var label = shown === 100 ? '100%' : shown.toFixed(1) + '%';
        return { value: p, label: label };
    }

    var STATES = {
        0: { word: '未开始', cls: 'st-none' },
        1: { word: '准备中', cls: 'st-wait' },
        2: { word: '等待中', cls: 'st-wait' },
        3: { word: '下载中', cls: 'st-down' },
        4: { word: '已暂停', cls: 'st-pause' },
        5: { word: '已完成', cls: 'st-done' },
        6: { word: '出错', cls: 'st-error' }
    };

    function stateOf(item) {
        var s = toNumber(item && item.State);
        return STATES[s] || { word: '未知', cls: 'st-none' };
    }

    /* A task item's figures, read once when the item arrives: each number the page
     * works with beside the text the row shows for it. Speed and time left show only
     * while the task runs; the time left is unknown (a dash) until there is a speed,
     * since the program counts "00:00:00" left before the first bytes. */
    function taskFigures(item) {
        var it = item || {};
        var state = toNumber(it.State), st = stateOf(it), progress = progressOf(it);
        var bps = parseSpeedText(it.SpeedText);
        var left = bps > 0 ? oddSeconds(it.OddTime) : NaN;
        var work = toNumber(it.WorkSize);
        // Not a byte yet: the worker is still reaching the server, and "0.0 KB/s"
        // would read as a stalled download.
        var connecting = state === 3 && work === 0 && !(bps > 0);
        var running = state === 3 && !connecting;
        var failed = state === 6;
        return {
            state: state, word: connecting ? '正在连接…' : st.word, cls: st.cls,
            bytes: toNumber(it.FileSize), sizeText: formatSize(it.FileSize),
            workBytes: work,
            progress: progress.value, progressText: progress.label,
            bps: bps, speedText: running ? (isNaN(bps) ? '—' : formatRate(bps)) : '',
            secondsLeft: left, leftText: running ? ((bps > 0 ? formatOddTime(it.OddTime) : '') || '—') : '',
            error: failed && it.ErrorText ? String(it.ErrorText) : '',
            // the operator's line beside the reason: what happened and what to do
            hint: failed && it.ErrorHint && it.ErrorHint !== it.ErrorText ? String(it.ErrorHint) : '',
            errorClass: failed ? String(it.ErrorClass || '') : ''
        };
    }

    var QUALITY = { 1: '一般', 2: '标清', 3: '高清', 4: '超清', 5: '蓝光' };
    function qualityLabel(q) { return QUALITY[toNumber(q)] || ''; }

    // "yyyy-mm-dd hh:mm:ss" or "-" -> shown as is up to the minute; "-" -> "".
    function formatEndTime(text) {
        if (typeof text !== 'string') return '';
        var m = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2})(:\d{2})?$/.exec(text.trim());
        return m ? m[1] + ' ' + m[2] : '';
    }

    // The total speed text of the program ("123KB/s") as bytes per second.
    function parseTotalSpeed(text) {
        var m = /^\s*(-?\d+)\s*KB\/s\s*$/i.exec(String(text));
        if (!m) return NaN;
        var kb = Number(m[1]);
        return kb < 0 ? 0 : kb * 1024;
    }

    /* The status bar's last minute of total speed, one sample a second. push()
     * says what an added sample changes on screen: the text when its rounded
     * figure differs, the graph unless the minute was already full of that very
     * value (then the picture is the same). The program reports every second
     * while anything moves; redrawing an unchanged picture would still cost a
     * frame of the whole window. It starts full of zeros: nothing was downloaded
     * in the minute before the program started, and a flat minute draws nothing
     * new until something moves. */
    function SpeedHistory(length) {
        this.length = length;
        this.samples = [];
        for (var i = 0; i < length; i++) this.samples.push(0);
        this.text = null;
    }
    SpeedHistory.prototype.push = function (bps) {
        var s = this.samples, text = formatRate(bps), same = s.length === this.length;
        for (var i = 0; same && i < s.length; i++) if (s[i] !== bps) same = false;
        s.push(bps);
        if (s.length > this.length) s.shift();
        var textChanged = text !== this.text;
        this.text = text;
        return { text: textChanged, graph: !same };
    };
    // The highest sample of the minute (0 without any).
    SpeedHistory.prototype.max = function () { return Math.max.apply(null, this.samples.concat([0])); };

    // Which groups of cells a change report touches. Unknown names refresh the whole row.
    var FIELD_CELLS = {
        Progress: ['progress', 'size', 'odd'],
        UsedTime: ['odd', 'speed'],
        Speed: ['speed', 'odd'],
        State: ['state', 'speed', 'odd', 'progress'],
        ErrorText: ['state'],
        WorkSize: ['state', 'speed', 'odd', 'size'],
        FileSize: ['size', 'progress'],
        TaskName: ['name'],
        Prepared: ['name', 'size'],
        Completed: ['state', 'progress'],
        Infomation: [],
        SpecialSpeed: []
    };
    var ALL_CELLS = ['name', 'size', 'progress', 'speed', 'odd', 'state'];

    function cellsFor(changedFields) {
        var out = {};
        var names = String(changedFields || '').split(',');
        var any = false;
        for (var i = 0; i < names.length; i++) {
            var n = names[i].trim();
            if (!n) continue;
            any = true;
            var cells = Object.prototype.hasOwnProperty.call(FIELD_CELLS, n) ? FIELD_CELLS[n] : ALL_CELLS;
            for (var j = 0; j < cells.length; j++) out[cells[j]] = true;
        }
        if (!any) for (var k = 0; k < ALL_CELLS.length; k++) out[ALL_CELLS[k]] = true;
        return ALL_CELLS.filter(function (c) { return out[c]; });
    }

    // Does a change report touch the task's state, and with it the counts of the lists?
    function changesState(fields) { return /\bState\b/.test(String(fields || '')); }

    /* Change reports of the rows shown, gathered between two paints: the latest item
     * of a task wins, the cells to write add up. Reports arrive up to ten times a
     * second per task; rows are painted at most every `paintMs`, and a report after
     * a quiet spell is painted at once. */
    function ChangeReports(paintMs) {
        this.paintMs = paintMs;
        this.painted = 0;          // clock of the last paint
        this.pending = new Map();  // task number -> { item, cells }
    }
    ChangeReports.prototype.note = function (number, item, fields) {
        var p = this.pending.get(number), cells = cellsFor(fields);
        if (p) { p.item = item; cells.forEach(function (c) { if (p.cells.indexOf(c) < 0) p.cells.push(c); }); }
        else this.pending.set(number, { item: item, cells: cells });
    };
    // How long the next paint waits, seen from `now` (`paintMs`: a shorter interval, for
    // a change that should not wait that long).
    ChangeReports.prototype.delay = function (now, paintMs) {
        return Math.max(0, this.painted + (paintMs === undefined ? this.paintMs : paintMs) - now);
    };
    // The gathered reports as [number, { item, cells }], oldest first; the gathering starts over.
    ChangeReports.prototype.take = function (now) {
        this.painted = now;
        var out = Array.from(this.pending.entries());
        this.pending.clear();
        return out;
    };
    ChangeReports.prototype.drop = function (number) { this.pending.delete(number); };
    ChangeReports.prototype.clear = function () { this.pending.clear(); };
    ChangeReports.prototype.size = function () { return this.pending.size; };

    /* The page's drawing of what the program reports. Every turn of the page that
     * changes what it shows costs a frame, a picture of the whole window; the
     * program's reports come in bursts (a song's end is several calls a few
     * milliseconds apart, five songs often end together) and, at full speed, many
     * a second. What they change is drawn by jobs given here: the jobs wait for
     * the next slot and run there together, in one turn. A slot comes `gatherMs`
     * after the first job of a quiet spell (the rest of its burst shares it) and
     * at least `gapMs` after the one before, so the reports draw at most
     * 1000 / gapMs frames a second; for a while after the operator acts
     * (hurry) the gap is waived, so that what the action changes shows at once.
     * A job given again before its slot runs once,
     * in its first place, with the newest function; a job given while the slot
     * runs runs in the same turn. `clock()` is in milliseconds; `schedule(ms, run)`
     * calls `run` once, `ms` on, and answers a function that cancels it. */
    function FrameGate(gapMs, gatherMs, clock, schedule) {
        this.gapMs = gapMs;
        this.gatherMs = gatherMs;
        this.clock = clock;
        this.schedule = schedule;
        this.jobs = new Map();
        this.last = -Infinity;     // clock of the last slot
        this.cancel = null;        // the slot asked for, while one is
        this.running = false;
        this.hurryUntil = -Infinity;
    }
    // When the next slot comes, seen from `now`, for a job given then.
    FrameGate.prototype.delay = function (now) {
        if (now < this.hurryUntil) return this.gatherMs;
        return Math.max(this.gatherMs, this.last + this.gapMs - now);
    };
    // The operator acted: for `ms` the slots come as soon as their bursts are in,
    // and one waiting for the gap comes sooner.
    FrameGate.prototype.hurry = function (ms) {
        var now = this.clock();
        this.hurryUntil = now + ms;
        if (!this.cancel) return;
        this.cancel();
        this.ask(now);
    };
    // The next slot asked for, as due seen from `now`.
    FrameGate.prototype.ask = function (now) {
        var self = this;
        this.cancel = this.schedule(this.delay(now), function () { self.cancel = null; self.run(); });
    };
    FrameGate.prototype.soon = function (key, fn) {
        this.jobs.set(key, fn);
        if (!this.cancel && !this.running) this.ask(this.clock());
    };
    FrameGate.prototype.has = function (key) { return this.jobs.has(key); };
    // A job that is no longer needed (the page did it by itself meanwhile).
    FrameGate.prototype.drop = function (key) { this.jobs.delete(key); };
    // The slot, now. A job that throws does not keep the others from running;
    // its error is thrown again afterwards, where the page's error handling sees it.
    FrameGate.prototype.run = function () {
        if (this.cancel) { this.cancel(); this.cancel = null; }
        this.last = this.clock();
        this.running = true;
        var errors = [];
        // Jobs given by the jobs themselves (a row that leaves calls for a page
        // read) run in the same turn; a few rounds at most.
        for (var round = 0; round < 4 && this.jobs.size; round++) {
            var jobs = this.jobs;
            this.jobs = new Map();
            jobs.forEach(function (fn) { try { fn(); } catch (e) { errors.push(e); } });
        }
        this.running = false;
        if (this.jobs.size) this.ask(this.clock());
        if (errors.length) throw errors[0];
    };

    /* Selection of a list. Numbers are task numbers (strings); `order` is the
     * numbers of the rows shown, top to bottom, for Shift ranges. "All" means the
     * whole list, also the rows on other pages, and is sent as "*". */
    function Selection() { this.clear(); }
    Selection.prototype.clear = function () {
        this.items = new Map();
        this.all = false;
        this.anchor = null;
    };
    Selection.prototype.has = function (n) { return this.all || this.items.has(n); };
    Selection.prototype.count = function (total) {
        return this.all ? (total || 0) : this.items.size;
    };
    Selection.prototype.isEmpty = function () { return !this.all && this.items.size === 0; };
    Selection.prototype.selectAll = function () { this.items = new Map(); this.all = true; this.anchor = null; };
    Selection.prototype.setPage = function (order, on) {
        this.leaveAll(order);
        for (var i = 0; i < order.length; i++) {
            if (on) this.items.set(order[i], true); else this.items.delete(order[i]);
        }
    };
    // Leaving "all" keeps what the operator sees selected: the rows of this page.
    Selection.prototype.leaveAll = function (order) {
        if (!this.all) return;
        this.all = false;
        this.items = new Map();
        for (var i = 0; i < order.length; i++) this.items.set(order[i], true);
    };
    Selection.prototype.toggle = function (n, order) {
        this.leaveAll(order || []);
        if (this.items.has(n)) this.items.delete(n); else this.items.set(n, true);
        this.anchor = n;
    };
    // A click on a row: plain = only this row, ctrl = toggle, shift = range from the anchor.
    Selection.prototype.click = function (n, mods, order) {
        mods = mods || {};
        order = order || [];
        if (mods.shift && this.anchor !== null && order.indexOf(this.anchor) >= 0 && order.indexOf(n) >= 0) {
            var a = order.indexOf(this.anchor), b = order.indexOf(n);
            if (!mods.ctrl) { this.all = false; this.items = new Map(); } else this.leaveAll(order);
            for (var i = Math.min(a, b); i <= Math.max(a, b); i++) this.items.set(order[i], true);
            return;
        }
        if (mods.ctrl) { this.toggle(n, order); return; }
        this.all = false;
        this.items = new Map();
        this.items.set(n, true);
        this.anchor = n;
    };
    // Rows that went away leave the selection.
    Selection.prototype.remove = function (numbers) {
        for (var i = 0; i < numbers.length; i++) this.items.delete(numbers[i]);
        if (this.anchor !== null && numbers.indexOf(this.anchor) >= 0) this.anchor = null;
    };
    // Tasks that left the list: "all" was answered by their going and must not
    // linger over what comes next; else the gone rows leave the selection.
    Selection.prototype.dropTasks = function (numbers) { if (this.all) this.clear(); else this.remove(numbers); };
    Selection.prototype.numbers = function () { return Array.from(this.items.keys()); };
    // The selection text of the list calls: "*" or the numbers joined by ",".
    Selection.prototype.text = function () { return this.all ? '*' : this.numbers().join(','); };

    /* Paging, filter and sort of one list. */
    var SORT_FIELDS = ['OrderNumber', 'FileSize', 'Quality', 'SongName', 'SingerName',
                       'LanguageName', 'Progress', 'EndTime'];
    var PAGE_SIZES = [20, 50, 100, 200];

    function ListView(pageSize) {
        this.filter = '';
        this.field = '';
        this.direction = 'asc';
        this.pageSize = PAGE_SIZES.indexOf(pageSize) >= 0 ? pageSize : 50;
        this.pageNo = 1;
        this.pageCount = 0;
    }
    // Clicking a header: the same column flips its direction, another starts ascending
    // (sizes, progress and end times start with the largest / newest).
    ListView.prototype.sortBy = function (field) {
        if (SORT_FIELDS.indexOf(field) < 0) return false;
        if (this.field === field) this.direction = this.direction === 'asc' ? 'desc' : 'asc';
        else {
            this.field = field;
            this.direction = (field === 'FileSize' || field === 'Progress' || field === 'EndTime') ? 'desc' : 'asc';
        }
        this.pageNo = 1;
        return true;
    };
    // Empty until the operator picks a column: the list keeps its own order then.
    ListView.prototype.sortJson = function () {
        if (!this.field) return '';
        return JSON.stringify({ OrderField: this.field, OrderValue: this.direction, DowningOnTop: true });
    };
    ListView.prototype.setFilter = function (text) {
        var t = String(text == null ? '' : text).trim();
        if (t === this.filter) return false;
        this.filter = t;
        this.pageNo = 1;
        return true;
    };
    ListView.prototype.setPageSize = function (size) {
        size = Number(size);
        if (PAGE_SIZES.indexOf(size) < 0 || size === this.pageSize) return false;
        // keep the first row of the current page in view
        var first = (this.pageNo - 1) * this.pageSize;
        this.pageSize = size;
        this.pageNo = Math.floor(first / size) + 1;
        return true;
    };
    ListView.prototype.goTo = function (pageNo) {
        var p = Math.floor(Number(pageNo));
        if (!isFinite(p)) return false;
        p = Math.max(1, Math.min(p, Math.max(1, this.pageCount)));
        if (p === this.pageNo) return false;
        this.pageNo = p;
        return true;
    };
    // Takes the page facts of an answer; answers true when the asked page lies beyond
    // the last one (rows were removed) and the last page should be asked for instead.
    ListView.prototype.accept = function (page) {
        this.pageCount = page.pageCount;
        if (page.pageCount > 0 && this.pageNo > page.pageCount) { this.pageNo = page.pageCount; return true; }
        if (page.pageCount === 0) this.pageNo = 1;
        return false;
    };
    // Page numbers to show: first, last, and two either side of the current one;
    // null marks a gap.
    ListView.prototype.pageButtons = function () {
        var n = this.pageCount, cur = this.pageNo, out = [];
        if (n <= 1) return n === 1 ? [1] : [];
        for (var i = 1; i <= n; i++) {
            if (i === 1 || i === n || Math.abs(i - cur) <= 2) out.push(i);
            else if (out[out.length - 1] !== null) out.push(null);
        }
        return out;
    };

    // The pager's line: the size of the list, and the page when there are several;
    // under a filter the whole list's size says nothing, the page does.
    ListView.prototype.pagerText = function (count) {
        if (this.filter) return '筛选结果 · 第 ' + this.pageNo + ' / ' + Math.max(1, this.pageCount) + ' 页';
        var info = '共 ' + count + ' 项';
        if (this.pageCount > 1) info += ' · 第 ' + this.pageNo + ' / ' + this.pageCount + ' 页';
        return info;
    };

    // The page envelope of a list call. Anything unreadable gives an error entry
    // instead of throwing, so the page can show an error state.
    function parseEnvelope(text) {
        var data;
        try { data = typeof text === 'string' ? JSON.parse(text) : text; } catch (e) { data = null; }
        if (!data || typeof data !== 'object' || !Array.isArray(data.List)) {
            return { ok: false, list: [], pageSize: 0, pageCount: 0, pageNo: 1 };
        }
        var page = data.Page || {};
        var list = data.List.filter(function (it) {
            return it && typeof it === 'object' && typeof it.TaskNumber === 'string' && it.TaskNumber !== '';
        });
        function int(v, d) { var n = toNumber(v); return isNaN(n) ? d : Math.floor(n); }
        var out = { ok: true, list: list, pageSize: int(page.PageSize, 0),
                    pageCount: Math.max(0, int(page.PageCount, 0)), pageNo: Math.max(1, int(page.PageNo, 1)),
                    // the list is still being read at start: no rows yet, not an empty list
                    loading: int(data.Loading, 0) === 1 };
        // the figures beside the rows, when the answer brought them (null: unreadable)
        if (data.Counts !== undefined) out.counts = parseCounts(data.Counts);
        return out;
    }

    // The lists' counts of a GetListCounts answer (a text) or of a page's
    // envelope (an object): { Downloading, Downloaded, Recycled, Errors }, or
    // null unless each is a whole number of at least 0.
    var COUNT_NAMES = ['Downloading', 'Downloaded', 'Recycled', 'Errors'];
    function parseCounts(value) {
        var data = value;
        if (typeof value === 'string') { try { data = JSON.parse(value); } catch (e) { data = null; } }
        if (!data || typeof data !== 'object') return null;
        var out = {};
        for (var i = 0; i < COUNT_NAMES.length; i++) {
            var v = data[COUNT_NAMES[i]];
            var n = typeof v === 'number' || (typeof v === 'string' && /^[0-9]+$/.test(v)) ? Number(v) : NaN;
            if (!isFinite(n) || n < 0 || Math.floor(n) !== n) return null;
            out[COUNT_NAMES[i]] = n;
        }
        return out;
    }

    // Task numbers of a DeleteTaskItems / UpdateSongItem argument.
    function splitNumbers(text) {
        return String(text == null ? '' : text).split(',').filter(function (s) { return s !== ''; });
    }

    // Reads the view's page through `fetch(filter, sort, pageSize, pageNo)`, the list's
    // GetList (a text, or null when the call failed). When the asked page lies beyond
    // the last one (rows went away meanwhile) the last page is read instead.
    function readPage(view, fetch) {
        var ask = function () {
            var text = fetch(view.filter, view.sortJson(), view.pageSize, view.pageNo);
            return text === null ? { ok: false, list: [] } : parseEnvelope(text);
        };
        var page = ask();
        // An answer that moved to the last page itself (rows went away) is
        // taken as it is; one that kept a page beyond the last is asked again.
        if (page.ok && !page.loading && page.pageCount > 0 && page.pageNo <= page.pageCount) view.pageNo = page.pageNo;
        // a list still loading says nothing about the page count yet
        if (page.ok && !page.loading && view.accept(page)) page = ask();
        return page;
    }

    var LIST_NAMES = ['Downloading', 'Downloaded', 'Recycled'];

    // Tasks arriving in list `to` while list `shown` is on screen. A task lives in one
    // list only, so those with a row in the shown list (`onPage(number)`) have left
    // it; every other list may have given tasks up and has its count read again.
    function arrival(shown, to, items, onPage) {
        var leaving = [];
        if (shown && shown !== to) {
            leaving = (items || []).map(function (it) { return it && it.TaskNumber; })
                .filter(function (n) { return typeof n === 'string' && onPage(n); });
        }
        return { leaving: leaving, recount: LIST_NAMES.filter(function (n) { return n !== to; }) };
    }

    // The notice when tasks arrive in a list; empty where the arrival says nothing new.
    // Restored: the tasks came back from the recycle bin.
    function addedNotice(list, items, restored) {
        if (!Array.isArray(items) || !items.length) return '';
        var first = items[0] || {}, name = first.SongName || first.TaskName || first.TaskNumber || '';
        if (restored && (list === 'Downloading' || list === 'Downloaded')) {
            var to = list === 'Downloading' ? '“正在下载”' : '“已下载”';
            return items.length === 1 ? '已还原到' + to + '：' + name : '已还原 ' + items.length + ' 个任务到' + to;
        }
        if (list === 'Downloading') return '已添加 ' + items.length + ' 个下载任务';
        if (list !== 'Downloaded') return '';
        return items.length === 1 ? '下载完成：' + name : items.length + ' 首歌曲下载完成';
    }

    /* Settings: each field is checked before it is stored. Answers null when the
     * value is fine, else the message to show beside the field. */
    // A Chinese input method types full-width digits ("３０００") and the
    // ideographic space: a number field takes them as their ASCII forms.
    function asciiDigits(text) {
        return String(text == null ? '' : text)
            .replace(/[\uFF10-\uFF19]/g, function (c) { return String.fromCharCode(c.charCodeAt(0) - 0xFEE0); })
            .replace(/\u3000/g, ' ').trim();
    }
    var NUMBER_SETTINGS = ['DownThreadMax', 'DiskFreeWarning', 'FtpTimeOut_Connect', 'FtpTimeOut_Read',
                           'FtpTimeOut_Transfer', 'Proxy_Type', 'Proxy_Port'];
    // The value a setting is checked and stored as.
    function settingValue(key, text) {
        return NUMBER_SETTINGS.indexOf(key) >= 0 ? asciiDigits(text) : String(text == null ? '' : text).trim();
    }
    function intIn(text, lo, hi) {
        var t = asciiDigits(text);
        if (!/^\d+$/.test(t)) return NaN;
        var n = Number(t);
        return n >= lo && n <= hi ? n : NaN;
    }
    var CHECKS = {
        DownThreadMax: function (v) { return isNaN(intIn(v, 1, 5)) ? '请选择 1 到 5 之间的整数' : null; },
        DiskFreeWarning: function (v) { return isNaN(intIn(v, 0, 1048576)) ? '请输入 0 到 1048576 之间的整数（MB）' : null; },
        FtpTimeOut_Connect: function (v) { return isNaN(intIn(v, 1000, 600000)) ? '请输入 1000 到 600000 之间的毫秒数' : null; },
        FtpTimeOut_Read: function (v) { return isNaN(intIn(v, 1000, 600000)) ? '请输入 1000 到 600000 之间的毫秒数' : null; },
        FtpTimeOut_Transfer: function (v) { return isNaN(intIn(v, 1000, 600000)) ? '请输入 1000 到 600000 之间的毫秒数' : null; },
        NAMINGFormula: function (v) {
            var t = String(v == null ? '' : v);
            if (t.trim() === '') return '命名规则不能为空，例如 n?_a?_l?';
            if (!/[nNaAlLtTrR]\?/.test(t)) return '命名规则须至少包含一个标记，如歌名 n?';
            if (/[\\/:*"<>|\u0000-\u001f]/.test(t.replace(/[nNaAlLtTrR]\?/g, ''))) return '命名规则不能含有 \\ / : * " < > | 等字符';
            if (t.length > 100) return '命名规则太长（最多 100 个字符）';
            return null;
        },
        Proxy_Type: function (v) { return isNaN(intIn(v, 0, 9)) ? '请选择代理类型' : null; },
        Proxy_Host: function (v) {
            var t = String(v == null ? '' : v).trim();
            if (t === '') return null;
            return /^[A-Za-z0-9.\-:\[\]]+$/.test(t) && t.length <= 253 ? null : '地址只能包含字母、数字、点和短横线';
        },
        Proxy_Port: function (v) {
            var t = asciiDigits(v);
            if (t === '') return null;
            return isNaN(intIn(t, 1, 65535)) ? '端口须是 1 到 65535 之间的整数' : null;
        }
    };
    function checkSetting(key, value) {
        var f = CHECKS[key];
        return f ? f(value) : null;
    }
    // Whether the proxy fields as typed differ from the stored ones (both
    // {Type, Host, Port, UserName, Password}); the port compared as stored.
    function proxyChanged(stored, typed) {
        if (!stored || !typed) return false;
        return ['Type', 'Host', 'Port', 'UserName', 'Password'].some(function (k) {
            var a = k === 'Port' || k === 'Type' ? asciiDigits(stored[k]) : String(stored[k] == null ? '' : stored[k]);
            var b = k === 'Port' || k === 'Type' ? asciiDigits(typed[k]) : String(typed[k] == null ? '' : typed[k]);
            if (k === 'Host') { a = a.trim(); b = b.trim(); }
            return a !== b;
        });
    }
    // Sample of the naming formula for the settings page.
    function namingSample(formula) {
        var song = { 'n?': '茶山情歌', 'a?': '黄美玲', 'l?': '国语', 't?': '民歌', 'r?': '左声道' };
        var out = String(formula || '');
        ['n?', 'a?', 'l?', 't?', 'r?'].forEach(function (tok) {
            out = out.split(new RegExp(tok.replace('?', '\\?'), 'i')).join(song[tok]);
        });
        return out;
    }

    /* The message dialog: which Dialog function a button calls, with the check box's
     * state where the function takes one, and which button Enter presses. */
    var DIALOG_LABELS = { Yes: '是', No: '否', OK: '确定', Cancel: '取消', Abort: '中止', Retry: '重试', Ignore: '忽略',
                          All: '全部', NoToAll: '全部否', YesToAll: '全部是', Help: '帮助', Close: '关闭' };
    // The dialog object knows OK, Cancel, Yes, No and Close; the rarer buttons take
    // the nearest of those, and anything unknown closes (which reads as "declined").
    var DIALOG_CALLS = { Yes: 'DoYes', YesToAll: 'DoYes', All: 'DoYes', No: 'DoNo', NoToAll: 'DoNo',
                         OK: 'DoOk', Retry: 'DoOk', Ignore: 'DoOk', Cancel: 'DoCancel', Abort: 'DoCancel',
                         Close: 'DoClose', Help: 'DoClose' };
    function dialogAnswer(button, checked) {
        var fn = Object.prototype.hasOwnProperty.call(DIALOG_CALLS, button) ? DIALOG_CALLS[button] : 'DoClose';
        return { fn: fn, args: fn === 'DoYes' || fn === 'DoOk' ? [checked === true] : [] };
    }
    function dialogButtons(list) {
        var names = (Array.isArray(list) ? list : []).filter(function (b) {
            return typeof b === 'string' && Object.prototype.hasOwnProperty.call(DIALOG_LABELS, b);
        });
        if (!names.length) names = ['OK'];
        // Every Yes of the program's questions gives something up (tasks, files,
        // the running downloads): Enter answers No, Yes takes a deliberate choice.
        var def = names.indexOf('No') >= 0 ? 'No' : names.indexOf('OK') >= 0 ? 'OK' : names[0];
        var escape = names.indexOf('Cancel') >= 0 ? 'Cancel' : 'Close';
        return { names: names, labels: names.map(function (n) { return DIALOG_LABELS[n]; }), def: def, escape: escape };
    }
    // The message while the box is ticked, when the program gave one for it.
    function dialogMessage(plain, checked, ticked) {
        return ticked && checked ? checked : plain;
    }
    // "-1" is the program's ticked box; true and "1" are taken as well.
    function dialogChecked(check) {
        if (!check || typeof check !== 'object' || !check.Text) return false;
        return check.Value === '-1' || check.Value === '1' || check.Value === true;
    }

    // ---- download hours: 168 hours from Monday 00:00; 0 full, -1 paused, N KB/s
    var HOURS = 168, WEEKDAYS = ['周一', '周二', '周三', '周四', '周五', '周六', '周日'];
    // The stored value, or full speed all week for anything that is not one.
    function hoursParse(text) {
        var v = null;
        try { v = JSON.parse(String(text || '')); } catch (e) { v = null; }
        var h = v && Array.isArray(v.Hours) && v.Hours.length === HOURS ? v.Hours : null;
        var ok = h && h.every(function (x) { return typeof x === 'number' && Math.floor(x) === x && x >= -1 && x <= 1048576; });
        return ok ? h.slice() : new Array(HOURS).fill(0);
    }
    function hoursJson(hours) { return JSON.stringify({ Hours: hours }); }
    // Paints the rectangle of days and hours between two cells (either corner first).
    function hoursPaint(hours, a, b, value) {
        var out = hours.slice();
        var d0 = Math.min(Math.floor(a / 24), Math.floor(b / 24)), d1 = Math.max(Math.floor(a / 24), Math.floor(b / 24));
        var h0 = Math.min(a % 24, b % 24), h1 = Math.max(a % 24, b % 24);
        for (var d = d0; d <= d1; d++) for (var h = h0; h <= h1; h++) out[d * 24 + h] = value;
        return out;
    }
    function hourLabel(value) {
        return value === -1 ? '暂停下载' : value > 0 ? '限速 ' + formatRate(value * 1024) : '全速';
    }
    function hourName(i) {
        var h = i % 24;
        return WEEKDAYS[Math.floor(i / 24)] + ' ' + pad2(h) + ':00–' + pad2((h + 1) % 24) + ':00';
    }
    function pad2(n) { return (n < 10 ? '0' : '') + n; }
    function hoursSummary(hours) {
        var paused = hours.filter(function (x) { return x === -1; }).length;
        var limited = hours.filter(function (x) { return x > 0; }).length;
        if (!paused && !limited) return '全天全速下载';
        var parts = [];
        if (paused) parts.push('每周 ' + paused + ' 小时暂停');
        if (limited) parts.push(limited + ' 小时限速');
        return parts.join('，') + '，其余时间全速';
    }
    // "22:00", "明天 08:00", "后天 08:00", "3 天后 08:00".
    function whenText(until, days) {
        if (!until) return '';
        var d = toNumber(days);
        if (!(d > 0)) return until;
        return (d === 1 ? '明天 ' : d === 2 ? '后天 ' : d + ' 天后 ') + until;
    }
    // The limit in force as the status bar says it.
    function limitText(limit) {
        if (!limit || typeof limit !== 'object') return '';
        var rate = toNumber(limit.Rate), when = whenText(limit.Until, limit.UntilDay);
        switch (limit.Reason) {
        case 'paused': return '营业时间暂停下载' + (when ? '，' + when + ' 恢复' : '');
        case 'hour': return '限速 ' + formatRate(rate) + '（下载时段' + (when ? '，至 ' + when : '') + '）';
        case 'trial': return '限速 ' + formatRate(rate) + '（试用加速）';
        case 'unlimited': return '不限速';
        case 'grant': return rate > 0 ? '限速 ' + formatRate(rate) + '（服务授权）' : '不限速';
        default: return '';
        }
    }

    var api = {
        dialogAnswer: dialogAnswer, dialogButtons: dialogButtons, dialogChecked: dialogChecked,
        dialogMessage: dialogMessage,
        toNumber: toNumber, formatSize: formatSize, formatRate: formatRate,
        parseSpeedText: parseSpeedText, formatSpeedText: formatSpeedText,
        formatOddTime: formatOddTime, oddTimeOf: oddTimeOf, progressOf: progressOf, stateOf: stateOf,
        qualityLabel: qualityLabel, formatEndTime: formatEndTime, parseTotalSpeed: parseTotalSpeed,
        cellsFor: cellsFor, Selection: Selection, ListView: ListView, SORT_FIELDS: SORT_FIELDS,
        PAGE_SIZES: PAGE_SIZES, parseEnvelope: parseEnvelope, parseCounts: parseCounts, splitNumbers: splitNumbers,
        checkSetting: checkSetting, namingSample: namingSample, asciiDigits: asciiDigits, settingValue: settingValue,
        proxyChanged: proxyChanged,
        oddSeconds: oddSeconds, taskFigures: taskFigures, ChangeReports: ChangeReports, FrameGate: FrameGate, SpeedHistory: SpeedHistory,
        changesState: changesState, readPage: readPage, LIST_NAMES: LIST_NAMES, arrival: arrival,
        addedNotice: addedNotice,
        hoursParse: hoursParse, hoursJson: hoursJson, hoursPaint: hoursPaint, hourLabel: hourLabel,
        hourName: hourName, hoursSummary: hoursSummary, limitText: limitText, WEEKDAYS: WEEKDAYS
    };
    if (typeof module !== 'undefined' && module.exports) module.exports = api;
    else root.ZantLogic = api;
})(this);
