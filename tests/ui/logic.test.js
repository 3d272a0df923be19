'use strict';
// The page logic: what the operator reads from a task item, what the list calls
// receive as selection and sort texts, and how paging behaves when rows go away.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const L = require(path.join(__dirname, '..', '..', 'ui', 'js', 'logic.js'));

test('sizes, speeds, times and progress from the item texts', () => {
    const cases = [
        [L.formatSize, '0', '0 B'],
        [L.formatSize, '1023', '1023 B'],
        [L.formatSize, '1024', '1.00 KB'],
        [L.formatSize, '4096', '4.00 KB'],
        [L.formatSize, '65543', '64.0 KB'],
        [L.formatSize, '47185920', '45.0 MB'],
        [L.formatSize, '1048575', '1.00 MB'],      // 1023.999 KB must not read "1024 KB"
        [L.formatSize, '2147483647', '2.00 GB'],
        [L.formatSize, '-1', '—'],                   // size unknown
        [L.formatSize, '', '—'],
        [L.formatSize, '12abc', '—'],
        [L.formatSpeedText, '1234.56 KB/s', '1.21 MB/s'],
        [L.formatSpeedText, '0.00 KB/s', '0.0 KB/s'],
        [L.formatSpeedText, '512.00 KB/s', '512 KB/s'],
        [L.formatSpeedText, '-', ''],               // worker suspended
        [L.formatSpeedText, '', ''],                // no worker
        [L.formatOddTime, '00:00:25', '0:25'],
        [L.formatOddTime, '01:02:05', '1:02:05'],
        [L.formatOddTime, '100:00:00', '100:00:00'],
        [L.formatOddTime, '-:-:-', ''],
        [L.formatOddTime, '-', ''],
        [L.formatEndTime, '2026-12-16 17:05:09', '2026-12-16 17:05'],
        [L.formatEndTime, '-', ''],
    ];
    for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${JSON.stringify(input)})`);

    const progress = [['45.67', 45.67, '45.6%'], ['99.99', 99.99, '99.9%'], ['100', 100, '100%'],
                      ['0', 0, '0.0%'], ['', 0, '0.0%'], ['130', 100, '100%'], ['-3', 0, '0.0%']];
    for (const [p, value, label] of progress) {
        assert.deepEqual(L.progressOf({ Progress: p }), { value, label }, `Progress ${p}`);
    }
    // Time left only once there is a speed: "00:00:00" before the first bytes is not "done".
    const left = [['00:00:00', '0.00 KB/s', ''], ['00:00:00', '', ''], ['00:05:12', '-', ''],
                  ['00:05:12', '181.25 KB/s', '5:12'], ['00:00:00', '512.00 KB/s', '0:00']];
    for (const [OddTime, SpeedText, want] of left) {
        assert.equal(L.oddTimeOf({ OddTime, SpeedText }), want, `${OddTime} at ${SpeedText}`);
    }
    assert.equal(L.parseTotalSpeed('3482KB/s'), 3482 * 1024);
    assert.ok(Number.isNaN(L.parseTotalSpeed('fast')));
});

test('task states carry a word and a class, unknown states do not break the row', () => {
    const words = ['未开始', '准备中', '等待中', '下载中', '已暂停', '已完成', '出错'];
    words.forEach((w, i) => assert.equal(L.stateOf({ State: String(i) }).word, w));
    assert.equal(L.stateOf({ State: '6' }).cls, 'st-error');
    assert.equal(L.stateOf({ State: '9' }).word, '未知');
    assert.equal(L.stateOf({}).word, '未知');
});

test('selection: click, ctrl, shift ranges, page and the whole list', () => {
    const order = ['11', '12', '13', '14', '15'];
    const steps = [
        // [action, expected text]
        [s => s.click('12', {}, order), '12'],
        [s => s.click('14', { shift: true }, order), '12,13,14'],
        [s => s.click('11', { ctrl: true }, order), '12,13,14,11'],
        [s => s.click('13', { ctrl: true }, order), '12,14,11'],
        [s => s.click('15', { shift: true }, order), '13,14,15'],   // anchor is 13 after the ctrl-click
        [s => s.click('15', {}, order), '15'],
        [s => s.selectAll(), '*'],
        [s => s.toggle('12', order), '11,13,14,15'],               // leaving "all" keeps the page minus the row
        [s => s.remove(['13', '99']), '11,14,15'],
        [s => s.setPage(order, false), ''],
        [s => s.setPage(order, true), '11,12,13,14,15'],
        [s => s.clear(), ''],
    ];
    const sel = new L.Selection();
    for (const [act, want] of steps) {
        act(sel);
        assert.equal(sel.text(), want);
    }
    sel.selectAll();
    assert.equal(sel.count(1234), 1234);
    assert.ok(sel.has('anything'));
    // a shift-click without an anchor on the page is a plain click
    const s2 = new L.Selection();
    s2.click('14', { shift: true }, order);
    assert.equal(s2.text(), '14');
});

test('sort requests: fields, directions and the empty request', () => {
    const v = new L.ListView(50);
    assert.equal(v.sortJson(), '');
    const steps = [
        ['SongName', { OrderField: 'SongName', OrderValue: 'asc', DowningOnTop: true }],
        ['SongName', { OrderField: 'SongName', OrderValue: 'desc', DowningOnTop: true }],
        ['FileSize', { OrderField: 'FileSize', OrderValue: 'desc', DowningOnTop: true }],
        ['FileSize', { OrderField: 'FileSize', OrderValue: 'asc', DowningOnTop: true }],
        ['Speed', { OrderField: 'FileSize', OrderValue: 'asc', DowningOnTop: true }],  // not a sort field: unchanged
    ];
    for (const [field, want] of steps) {
        v.sortBy(field);
        assert.deepEqual(JSON.parse(v.sortJson()), want, field);
    }
    // key order as the program reads it
    assert.equal(v.sortJson(), '{"OrderField":"FileSize","OrderValue":"asc","DowningOnTop":true}');
});

test('paging: page size, filter, rows that vanish and the page buttons', () => {
    const v = new L.ListView(20);
    v.accept({ pageCount: 10 });
    assert.ok(v.goTo(5));
    assert.equal(v.pageNo, 5);
    assert.ok(v.setPageSize(50));           // row 81 stays in view: page 2 of 50
    assert.equal(v.pageNo, 2);
    assert.equal(v.setPageSize(33), false); // not offered
    v.accept({ pageCount: 4 });
    assert.equal(v.goTo(99), true);
    assert.equal(v.pageNo, 4);
    assert.equal(v.goTo(4), false);
    // rows deleted elsewhere: the asked page is past the end, ask for the last one
    assert.equal(v.accept({ pageCount: 2 }), true);
    assert.equal(v.pageNo, 2);
    assert.equal(v.accept({ pageCount: 0 }), false);
    assert.equal(v.pageNo, 1);
    v.accept({ pageCount: 3 }); v.goTo(3);
    assert.ok(v.setFilter('  茶山 '));
    assert.equal(v.filter, '茶山');
    assert.equal(v.pageNo, 1);
    assert.equal(v.setFilter('茶山'), false);

    const buttons = [[0, 1, []], [1, 1, [1]], [5, 3, [1, 2, 3, 4, 5]], [20, 10, [1, null, 8, 9, 10, 11, 12, null, 20]],
                     [20, 1, [1, 2, 3, null, 20]]];
    for (const [count, cur, want] of buttons) {
        const p = new L.ListView(50);
        p.pageCount = count; p.pageNo = cur;
        assert.deepEqual(p.pageButtons(), want, `${cur}/${count}`);
    }
});

test('page envelopes: good, empty, beyond the end and broken', () => {
    const good = L.parseEnvelope('{"List":[{"TaskNumber":"1"},{"TaskNumber":""},{"x":1}],"Page":{"PageSize":"20","PageCount":"3","PageNo":"4"}}');
    assert.deepEqual(good, { ok: true, list: [{ TaskNumber: '1' }], pageSize: 20, pageCount: 3, pageNo: 4, loading: false });
    // A list still being read at start is not an empty list.
    const loading = L.parseEnvelope('{"List":[],"Page":{"PageSize":"50","PageCount":"0","PageNo":"3"},"Loading":"1"}');
    assert.deepEqual([loading.ok, loading.loading, loading.pageNo], [true, true, 3]);
    assert.equal(L.parseEnvelope('{"List":[],"Page":{"PageSize":"100","PageCount":"0","PageNo":"1"}}').pageCount, 0);
    for (const bad of ['', 'not json', '{"Page":{}}', 'null', '[]']) assert.equal(L.parseEnvelope(bad).ok, false, bad);
    assert.deepEqual(L.splitNumbers('1,,2,'), ['1', '2']);
    assert.deepEqual(L.splitNumbers(''), []);
});

test('change reports touch only their cells', () => {
    assert.deepEqual(L.cellsFor('Progress,UsedTime,Speed'), ['size', 'progress', 'speed', 'odd']);
    assert.deepEqual(L.cellsFor('State,ErrorText'), ['progress', 'speed', 'odd', 'state']);
    assert.deepEqual(L.cellsFor('Infomation'), []);
    assert.deepEqual(L.cellsFor('Whatever'), ['name', 'size', 'progress', 'speed', 'odd', 'state']);
    assert.deepEqual(L.cellsFor(''), ['name', 'size', 'progress', 'speed', 'odd', 'state']);
});

test('row figures: numbers beside the texts the row shows', () => {
    const cases = [
        // State, SpeedText, OddTime -> bps, speed text, seconds left, time-left text
        ['3', '181.25 KB/s', '00:05:12', 185600, '181 KB/s', 312, '5:12'],
        ['3', '1234.56 KB/s', '01:02:05', 1264189.44, '1.21 MB/s', 3725, '1:02:05'],
        ['3', '0.00 KB/s', '00:00:00', 0, '0.0 KB/s', NaN, '—'],   // no bytes yet: time left unknown
        ['3', '', '00:00:00', NaN, '—', NaN, '—'],                  // no worker yet
        ['3', '512.00 KB/s', '-:-:-', 524288, '512 KB/s', NaN, '—'],
        ['4', '-', '00:05:12', NaN, '', NaN, ''],                   // paused: nothing in either cell
        ['5', '', '', NaN, '', NaN, ''],
    ];
    for (const [State, SpeedText, OddTime, bps, speedText, left, leftText] of cases) {
        const f = L.taskFigures({ State, SpeedText, OddTime });
        assert.deepEqual([f.bps, f.speedText, f.secondsLeft, f.leftText], [bps, speedText, left, leftText],
                         `${State} ${SpeedText} ${OddTime}`);
    }
    const f = L.taskFigures({ State: '6', ErrorText: '连接 FTP 服务器超时', FileSize: '47185920', WorkSize: '1024', Progress: '99.99' });
    assert.deepEqual([f.state, f.word, f.cls, f.error, f.bytes, f.sizeText, f.workBytes, f.progress, f.progressText],
                     [6, '出错', 'st-error', '连接 FTP 服务器超时', 47185920, '45.0 MB', 1024, 99.99, '99.9%']);
    assert.equal(L.taskFigures({ State: '4', ErrorText: 'old' }).error, '');   // an error shows only in the error state
    // the operator's line beside the stored reason, in full
    const hinted = L.taskFigures({ State: '6', ErrorText: '该歌曲仅限更高级别的会员下载', ErrorClass: 'LevelTooLow',
                                   ErrorHint: '这首歌需要 VIP 3，当前账号是 VIP 1：请升级会员后再开始。' });
    assert.deepEqual([hinted.error, hinted.hint, hinted.errorClass],
                     ['该歌曲仅限更高级别的会员下载', '这首歌需要 VIP 3，当前账号是 VIP 1：请升级会员后再开始。', 'LevelTooLow']);
    assert.equal(L.taskFigures({ State: '6', ErrorText: 'x', ErrorHint: 'x' }).hint, '');   // not said twice
    assert.equal(L.taskFigures({ State: '4', ErrorText: 'x', ErrorHint: 'y' }).hint, '');
    // a running task that has not moved a byte is connecting, not "0.0 KB/s"
    const moving = [
        // WorkSize, SpeedText -> word, speed text
        ['0', '0.00 KB/s', '正在连接…', ''],
        ['0', '', '正在连接…', ''],
        ['1024', '0.00 KB/s', '下载中', '0.0 KB/s'],   // resumed, stalled: the speed says so
        ['0', '12.00 KB/s', '下载中', '12 KB/s'],
    ];
    for (const [WorkSize, SpeedText, word, speedText] of moving) {
        const m = L.taskFigures({ State: '3', WorkSize, SpeedText, OddTime: '00:00:00' });
        assert.deepEqual([m.word, m.speedText, m.cls], [word, speedText, 'st-down'], `${WorkSize} ${SpeedText}`);
    }
    assert.deepEqual(['00:00:25', '100:00:00', '-', '', null].map(L.oddSeconds), [25, 360000, NaN, NaN, NaN]);
});

test('change reports gather between paints: latest item, cells added up', () => {
    const q = new L.ChangeReports(250);
    assert.equal(q.delay(5000), 0);                         // a quiet list paints at once
    q.note('1', { TaskNumber: '1', Progress: '10' }, 'Progress');
    q.note('2', { TaskNumber: '2' }, 'TaskName');
    q.note('1', { TaskNumber: '1', Progress: '11' }, 'State');
    assert.deepEqual(q.take(5000), [
        ['1', { item: { TaskNumber: '1', Progress: '11' }, cells: ['size', 'progress', 'odd', 'speed', 'state'] }],
        ['2', { item: { TaskNumber: '2' }, cells: ['name'] }],
    ]);
    assert.equal(q.size(), 0);
    for (const [now, wait] of [[5000, 250], [5100, 150], [5250, 0], [9000, 0]]) assert.equal(q.delay(now), wait, `at ${now}`);
    for (const [now, wait] of [[5000, 100], [5060, 40], [5200, 0]]) assert.equal(q.delay(now, 100), wait, `sooner, at ${now}`);
    q.note('3', { TaskNumber: '3' }, 'Speed');
    q.note('4', { TaskNumber: '4' }, 'Speed');
    q.drop('3');                                            // its row went away
    assert.deepEqual(q.take(6000).map(e => e[0]), ['4']);
    q.note('5', { TaskNumber: '5' }, 'Speed');
    q.clear();
    assert.deepEqual(q.take(7000), []);
    for (const [fields, want] of [['State', true], ['Progress,State,Speed', true], ['StateText', false], ['Progress', false], ['', false]]) {
        assert.equal(L.changesState(fields), want, fields);
    }
});

test('frame gate: a burst shares one slot, slots at least the gap apart, jobs once each', () => {
    let now = 1000;
    const asked = [];   // [due, run, cancelled]
    const schedule = (ms, run) => { const a = { due: now + ms, run, cancelled: false }; asked.push(a); return () => { a.cancelled = true; }; };
    const g = new L.FrameGate(250, 40, () => now, schedule);
    const ran = [];
    const fire = (at) => {
        now = at;
        const a = asked.find(x => !x.cancelled && !x.done && x.due <= at);
        if (a) { a.done = true; a.run(); }
        return a;
    };
    // A quiet page: the first job waits only for the rest of its burst.
    g.soon('rows', () => ran.push('rows-old'));
    now = 1005; g.soon('counts', () => ran.push('counts'));
    now = 1010; g.soon('rows', () => ran.push('rows'));      // given again: its first place, the newest job
    assert.equal(asked.length, 1);
    assert.equal(asked[0].due, 1040);
    fire(1040);
    assert.deepEqual(ran, ['rows', 'counts']);
    // Right after a slot, the next waits for the gap; at its slot a job may give
    // another, which runs in the same turn.
    ran.length = 0;
    now = 1100; g.soon('leave', () => { ran.push('leave'); g.soon('reload', () => ran.push('reload')); });
    assert.equal(asked[1].due, 1290);
    assert.equal(fire(1200), undefined);
    fire(1290);
    assert.deepEqual(ran, ['leave', 'reload']);
    assert.equal(asked.length, 2, 'nothing left to draw, no slot asked');
    // A dropped job does not run; a slot with nothing left in it changes nothing.
    ran.length = 0;
    now = 2000; g.soon('counts', () => ran.push('counts'));
    g.drop('counts');
    assert.equal(g.has('counts'), false);
    fire(2040);
    assert.deepEqual(ran, []);
    // A job that throws: the others still run, and the error comes out after them.
    now = 3000;
    g.soon('a', () => { throw new Error('a failed'); });
    g.soon('b', () => ran.push('b'));
    assert.throws(() => fire(3040), /a failed/);
    assert.deepEqual(ran, ['b']);
    // Run at once (an operator's action): the slot asked for is given up.
    now = 3100; g.soon('c', () => ran.push('c'));
    const pending = asked[asked.length - 1];
    g.run();
    assert.equal(pending.cancelled, true);
    assert.deepEqual(ran, ['b', 'c']);
    // The operator acts: a slot waiting for the gap comes as soon as its burst
    // is in, and so do the next ones for a while; then the gap holds again.
    now = 20000; g.soon('x', () => ran.push('x')); fire(20040);
    now = 20050; g.soon('y', () => ran.push('y'));
    const waiting = asked[asked.length - 1];
    assert.equal(waiting.due, 20290);
    now = 20060; g.hurry(1000);
    assert.equal(waiting.cancelled, true);
    assert.equal(asked[asked.length - 1].due, 20100);
    fire(20100);
    now = 20110; g.soon('z', () => ran.push('z'));
    assert.equal(asked[asked.length - 1].due, 20150);
    fire(20150);
    assert.deepEqual(ran.slice(-3), ['x', 'y', 'z']);
    now = 21100; fire(21100); g.soon('w', () => ran.push('w'));
    assert.equal(asked[asked.length - 1].due, 21140, 'long after the last slot');
    fire(21140);
    now = 21150; g.soon('v', () => ran.push('v'));
    assert.equal(asked[asked.length - 1].due, 21390, 'the gap holds again');
    // Slots over a second of steady reports: never more than four.
    const g2 = new L.FrameGate(250, 40, () => now, schedule);
    const slots = [];
    for (now = 10000; now < 11000; now += 7) {
        g2.soon('rows', () => slots.push(now));
        asked.filter(a => !a.cancelled && !a.done && a.due <= now).forEach(a => { a.done = true; a.run(); });
    }
    assert.ok(slots.length <= 4, String(slots));
    for (let i = 1; i < slots.length; i++) assert.ok(slots[i] - slots[i - 1] >= 250, String(slots));
});

test('pager line: size of the list, the page when there are several, the filter', () => {
    const cases = [
        // count, filter, pageNo, pageCount -> text
        [0, '', 1, 0, '共 0 项'],
        [37, '', 1, 1, '共 37 项'],
        [10000, '', 7, 200, '共 10000 项 · 第 7 / 200 页'],
        [10000, '歌手7', 2, 4, '筛选结果 · 第 2 / 4 页'],
        [10000, '无此歌', 1, 0, '筛选结果 · 第 1 / 1 页'],
    ];
    for (const [count, filter, pageNo, pageCount, want] of cases) {
        const v = new L.ListView(50);
        Object.assign(v, { filter, pageNo, pageCount });
        assert.equal(v.pagerText(count), want);
    }
});

test('reading a page: the last one when the asked page is gone, errors as such', () => {
    const page = (count, no) => JSON.stringify({ List: [{ TaskNumber: String(no) }], Page: { PageSize: '50', PageCount: String(count), PageNo: String(no) } });
    const cases = [
        // asked page, answers in turn -> pages asked, ok, page number after
        [2, [page(3, 2)], [2], true, 2],
        [5, [page(3, 5), page(3, 3)], [5, 3], true, 3],          // rows went away: the last page instead
        [5, [page(3, 3)], [5], true, 3],                        // the answer is the last page already
        [5, [page(0, 5)], [5], true, 1],                        // list empty now
        [2, [null], [2], false, 2],                             // the call failed
        [2, ['not json'], [2], false, 2],
        [5, [page(3, 5), null], [5, 3], false, 3],
        // still loading: its page count of 0 must not move the view to page 1
        [5, [JSON.stringify({ List: [], Page: { PageSize: '50', PageCount: '0', PageNo: '5' }, Loading: '1' })], [5], true, 5],
    ];
    for (const [asked, answers, wantAsked, ok, pageNo] of cases) {
        const v = new L.ListView(50);
        v.filter = '茶'; v.pageNo = asked; v.pageCount = 9;
        const seen = [];
        const got = L.readPage(v, (filter, sort, size, no) => { seen.push([filter, sort, size, no]); return answers[seen.length - 1]; });
        assert.deepEqual(seen.map(a => a[3]), wantAsked, JSON.stringify(answers));
        assert.ok(seen.every(a => a[0] === '茶' && a[1] === '' && a[2] === 50));
        assert.equal(got.ok, ok);
        assert.equal(v.pageNo, pageNo);
    }
});

test('the lists\' counts of an answer: all four whole numbers, or none', () => {
    const all = { Downloading: '3', Downloaded: '120', Recycled: '0', Errors: '1' };
    const want = { Downloading: 3, Downloaded: 120, Recycled: 0, Errors: 1 };
    const cases = [
        [JSON.stringify(all), want],
        [all, want],                                             // inside a page's envelope
        [{ Downloading: 3, Downloaded: 120, Recycled: 0, Errors: 1 }, want],
        [{ ...all, Errors: undefined }, null],                   // one missing
        [{ ...all, Recycled: '-1' }, null],
        [{ ...all, Downloaded: '1.5' }, null],
        [{ ...all, Downloading: '' }, null],
        [{ ...all, Downloading: '3 ' }, null],
        [{ ...all, Errors: true }, null],
        ['not json', null], [null, null], [undefined, null], ['', null],
    ];
    for (const [value, expected] of cases) assert.deepEqual(L.parseCounts(value), expected, JSON.stringify(value));
    // a page's envelope carries them, an old one without them none
    const envelope = { List: [], Page: { PageSize: '50', PageCount: '0', PageNo: '1' } };
    assert.deepEqual(L.parseEnvelope(JSON.stringify({ ...envelope, Counts: all })).counts, want);
    assert.equal(L.parseEnvelope(JSON.stringify(envelope)).counts, undefined);
    assert.equal(L.parseEnvelope(JSON.stringify({ ...envelope, Counts: { Downloading: '1' } })).counts, null);
});

test('moves between lists: rows that left the list shown, counts read again', () => {
    const onPage = n => ['1', '2'].includes(n);
    const items = [{ TaskNumber: '1' }, { TaskNumber: '3' }, null, { TaskNumber: 2 }];
    const cases = [
        // shown, arriving in -> leaving the shown list, lists recounted
        ['Downloading', 'Downloaded', ['1'], ['Downloading', 'Recycled']],
        ['Recycled', 'Downloading', ['1'], ['Downloaded', 'Recycled']],
        ['Downloading', 'Downloading', [], ['Downloaded', 'Recycled']],   // new tasks of the list shown
        [null, 'Recycled', [], ['Downloading', 'Downloaded']],            // no list on screen
    ];
    for (const [shown, to, leaving, recount] of cases) {
        assert.deepEqual(L.arrival(shown, to, items, onPage), { leaving, recount }, `${shown} <- ${to}`);
    }
    const notices = [
        ['Downloading', [{}, {}], '已添加 2 个下载任务'],
        ['Downloaded', [{ SongName: '茶山情歌', TaskName: 'x' }], '下载完成：茶山情歌'],
        ['Downloaded', [{ TaskNumber: '100008' }], '下载完成：100008'],
        ['Downloaded', [{}, {}, {}], '3 首歌曲下载完成'],
        ['Recycled', [{}], ''], ['Downloading', [], ''], ['Downloading', null, ''],
    ];
    for (const [list, its, want] of notices) assert.equal(L.addedNotice(list, its), want, `${list} ${JSON.stringify(its)}`);
    // tasks back from the recycle bin went back, nothing finished or was added
    const restored = [
        ['Downloaded', [{ SongName: '茶山情歌' }], '已还原到“已下载”：茶山情歌'],
        ['Downloading', [{ TaskNumber: '7' }], '已还原到“正在下载”：7'],
        ['Downloaded', [{}, {}], '已还原 2 个任务到“已下载”'],
        ['Recycled', [{}], ''],
    ];
    for (const [list, its, want] of restored) assert.equal(L.addedNotice(list, its, true), want, `restored ${list}`);
    // tasks that went away: "all" does not outlive them
    const sel = new L.Selection();
    sel.selectAll(); sel.dropTasks(['1']);
    assert.equal(sel.text(), '');
    sel.click('1', {}, ['1', '2']); sel.click('2', { ctrl: true }, ['1', '2']); sel.dropTasks(['1']);
    assert.equal(sel.text(), '2');
});

test('settings are checked before they are stored', () => {
    const cases = [
        ['DownThreadMax', '3', true], ['DownThreadMax', '0', false], ['DownThreadMax', '6', false],
        ['DownThreadMax', '2.5', false],
        ['DiskFreeWarning', '100', true], ['DiskFreeWarning', '-1', false], ['DiskFreeWarning', '', false],
        ['FtpTimeOut_Connect', '3000', true], ['FtpTimeOut_Read', '999', false], ['FtpTimeOut_Transfer', '1e4', false],
        ['NAMINGFormula', 'n?_a?_l?', true], ['NAMINGFormula', 'A?-N?', true], ['NAMINGFormula', '', false],
        ['NAMINGFormula', 'fixed', false], ['NAMINGFormula', 'n?/a?', false],
        ['Proxy_Port', '', true], ['Proxy_Port', '8080', true], ['Proxy_Port', '70000', false], ['Proxy_Port', 'http', false],
        ['Proxy_Host', '', true], ['Proxy_Host', 'proxy.example-1.cn', true], ['Proxy_Host', 'a b', false],
        ['Proxy_Type', '0', true], ['Proxy_Type', '10', false],
    ];
    for (const [key, value, ok] of cases) {
        const msg = L.checkSetting(key, value);
        assert.equal(msg === null, ok, `${key}=${JSON.stringify(value)}: ${msg}`);
    }
    assert.equal(L.namingSample('n?_a?_L?'), '茶山情歌_黄美玲_国语');
});

test('number fields take full-width digits and blanks as their ASCII forms', () => {
    // Every number setting: typed with a Chinese input method -> stored as.
    const cases = [
        ['DownThreadMax', '３', '3'],
        ['DiskFreeWarning', '３０００', '3000'],
        ['DiskFreeWarning', '\u3000１０２４\u3000', '1024'],
        ['FtpTimeOut_Connect', '　５０００ ', '5000'],
        ['FtpTimeOut_Read', '１2３45', '12345'],
        ['FtpTimeOut_Transfer', '６００００', '60000'],
        ['Proxy_Port', '８０８０', '8080'],
        ['Proxy_Type', '\u3000２', '2'],
    ];
    for (const [key, typed, stored] of cases) {
        assert.equal(L.settingValue(key, typed), stored, `${key}=${JSON.stringify(typed)}`);
        assert.equal(L.checkSetting(key, typed), null, `${key}=${JSON.stringify(typed)} refused`);
    }
    // Still refused: full-width signs and points are no digits; text fields are left as typed.
    for (const [key, typed] of [['DiskFreeWarning', '－１'], ['FtpTimeOut_Read', '１．５'], ['Proxy_Port', '８０\u30008０']]) {
        assert.notEqual(L.checkSetting(key, typed), null, `${key}=${JSON.stringify(typed)} accepted`);
    }
    assert.equal(L.settingValue('NAMINGFormula', ' ｎ?_a? '), 'ｎ?_a?');
    // unsaved proxy settings: what counts as a change
    const stored = { Type: '1', Host: 'proxy', Port: '8080', UserName: 'me', Password: 'pw' };
    assert.equal(L.proxyChanged(stored, { ...stored }), false);
    assert.equal(L.proxyChanged(stored, { ...stored, Port: '８０８０', Host: ' proxy ' }), false);
    assert.equal(L.proxyChanged(stored, { ...stored, Password: 'pw2' }), true);
    assert.equal(L.proxyChanged(stored, { ...stored, Type: '0' }), true);
    assert.equal(L.proxyChanged(null, stored), false);   // never loaded
});

test('dialog buttons answer with the right call and the check box where it counts', () => {
    const cases = [
        // button, ticked, call, args
        ['Yes', true, 'DoYes', [true]], ['Yes', false, 'DoYes', [false]],
        ['OK', true, 'DoOk', [true]], ['No', true, 'DoNo', []],
        ['Cancel', true, 'DoCancel', []], ['Close', true, 'DoClose', []],
        ['YesToAll', true, 'DoYes', [true]], ['Abort', false, 'DoCancel', []],
        ['constructor', true, 'DoClose', []],   // no inherited names
    ];
    for (const [button, ticked, fn, args] of cases) {
        assert.deepEqual(L.dialogAnswer(button, ticked), { fn, args }, button);
    }
    const sets = [
        // Questions default to No: Enter never deletes or quits.
        [['Yes', 'No'], ['Yes', 'No'], 'No', 'Close'],
        [['Yes'], ['Yes'], 'Yes', 'Close'],
        [['OK', 'Cancel'], ['OK', 'Cancel'], 'OK', 'Cancel'],
        [['No', 'Retry'], ['No', 'Retry'], 'No', 'Close'],
        [[], ['OK'], 'OK', 'Close'],
        [['Bogus', '<b>'], ['OK'], 'OK', 'Close'],
        [null, ['OK'], 'OK', 'Close'],
    ];
    for (const [given, names, def, escape] of sets) {
        const b = L.dialogButtons(given);
        assert.deepEqual([b.names, b.def, b.escape], [names, def, escape], JSON.stringify(given));
    }
    assert.deepEqual(L.dialogButtons(['Yes', 'No']).labels, ['是', '否']);
    for (const [check, want] of [[{ Value: '-1', Text: '同时删除文件' }, true], [{ Value: '0', Text: '同时删除文件' }, false],
                                 [{ Value: '-1', Text: '' }, false], [null, false]]) {
        assert.equal(L.dialogChecked(check), want, JSON.stringify(check));
    }
    // a box that changes what Yes does changes the message as it is ticked
    for (const [checked, ticked, want] of [['永久删除', true, '永久删除'], ['永久删除', false, '可还原'],
                                           ['', true, '可还原'], [undefined, true, '可还原']]) {
        assert.equal(L.dialogMessage('可还原', checked, ticked), want, `${checked} ${ticked}`);
    }
});

test('the limit in force and its reason, as the status bar says it', () => {
    const cases = [
        [{ Rate: 0, Paused: true, Reason: 'paused', Until: '22:00', UntilDay: 0 }, '营业时间暂停下载，22:00 恢复'],
        [{ Rate: 0, Paused: true, Reason: 'paused', Until: '08:00', UntilDay: 1 }, '营业时间暂停下载，明天 08:00 恢复'],
        [{ Rate: 0, Paused: true, Reason: 'paused', Until: '', UntilDay: -1 }, '营业时间暂停下载'],
        [{ Rate: 204800, Reason: 'hour', Until: '18:00', UntilDay: 0 }, '限速 200 KB/s（下载时段，至 18:00）'],
        [{ Rate: 5242880, Reason: 'grant', Until: '', UntilDay: -1 }, '限速 5.00 MB/s（服务授权）'],
        [{ Rate: 2097152, Reason: 'trial' }, '限速 2.00 MB/s（试用加速）'],
        [{ Rate: 0, Reason: 'unlimited' }, '不限速'],
        [null, ''],
        [{ Reason: '<img src=x>' }, ''],
    ];
    for (const [limit, text] of cases) assert.equal(L.limitText(limit), text, JSON.stringify(limit));
});

test('download hours: the stored value, painting a rectangle, what a cell says', () => {
    const full = new Array(168).fill(0);
    // Anything that is not a week of valid hours reads as full speed.
    for (const bad of ['', 'x', '{"Hours":[1,2]}', JSON.stringify({ Hours: full.map(() => 1.5) }),
                       JSON.stringify({ Hours: full.map(() => -2) }), JSON.stringify({ Hours: full.map(() => '0') })])
        assert.deepEqual(L.hoursParse(bad), full, bad);
    // Painted from Tuesday 20:00 back up to Monday 18:00: both days, 18-20 only.
    const painted = L.hoursPaint(full, 24 + 20, 18, -1);
    assert.deepEqual(painted.map((v, i) => v ? i : -1).filter(i => i >= 0), [18, 19, 20, 42, 43, 44]);
    assert.deepEqual(full, new Array(168).fill(0), 'the original stays');
    assert.deepEqual(L.hoursParse(L.hoursJson(painted)), painted);
    assert.equal(L.hoursSummary(full), '全天全速下载');
    assert.equal(L.hoursSummary(L.hoursPaint(painted, 0, 1, 300)), '每周 6 小时暂停，2 小时限速，其余时间全速');
    assert.equal(L.hourName(167), '周日 23:00–00:00');
    assert.equal(L.hourLabel(300), '限速 300 KB/s');
    assert.equal(L.hourLabel(-1), '暂停下载');
});

test('status bar speed: what a second\'s sample redraws', () => {
    const h = new L.SpeedHistory(3);
    // bps -> [text changes, graph changes]
    const steps = [
        [0, true, false],        // the first figure is written; a minute of zeros is already flat
        [0, false, false],       // idle: nothing at all
        [2048, true, true],
        [2050, false, true],     // same text ("2.0 KB/s"), new point on the graph
        [2050, false, true],     // the graph still scrolls until the minute is all one value
        [2050, false, true],
        [2050, false, false],    // flat at 2 KB/s: nothing new
        [0, true, true],         // a drop is drawn, and scrolls off over the next minute
        [0, false, true],
        [0, false, true],
        [0, false, false],
    ];
    steps.forEach(([bps, text, graph], i) => {
        assert.deepEqual(h.push(bps), { text, graph }, `step ${i}: ${bps}`);
        assert.equal(h.samples.length, 3);
    });
    assert.equal(h.text, '0.0 KB/s');
    h.push(5000);
    assert.equal(h.max(), 5000);
});
