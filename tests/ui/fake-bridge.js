/* Test-only stand-in of the seven script objects, for developing the pages in a
 * plain browser. Arguments are checked like the real bridge does (wrong count or
 * type -> TypeError); queries answer at once, actions answer 0/false and report
 * their effect later through the page functions.
 *
 * Query parameters of the page address:
 *   tasks=N        tasks in the downloading list (default 12; 10000 for a big list)
 *   done=N, bin=N  tasks in the downloaded and recycled lists
 *   empty=1        all lists empty
 *   view=NAME      open this view (catalogue, Downloading, Downloaded, Recycled, settings)
 *   login=1        open the sign-in box; user=1 starts signed in
 *   catalogue=URL  the catalogue address given after InitWeb; noinit=1 sends no InitWeb
 *   live=0         no progress reports
 *   badsetting=1   show a validation error in the settings
 *   limit=KIND     the limit in force: grant (default), hour, paused
 */
(function () {
    'use strict';
    var q = new URLSearchParams(location.search);
    // Script errors of the page show up in the screenshot.
    window.addEventListener('error', function (ev) {
        var d = document.createElement('pre');
        d.style.cssText = 'position:fixed;left:0;bottom:0;z-index:99;background:#fee;color:#900;margin:0;font-size:11px';
        d.textContent = 'error: ' + ev.message + ' @' + ev.lineno;
        (document.body || document.documentElement).appendChild(d);
    });
    var num = function (k, d) { var v = q.get(k); return v === null ? d : Number(v); };
    var empty = q.get('empty') === '1';

    function sig(name, types) {
        return function (args) {
            if (args.length !== types.length) throw new TypeError(name + ': expected ' + types.length + ' arguments, got ' + args.length);
            for (var i = 0; i < types.length; i++) {
                var t = types[i], a = args[i];
                var ok = t === 'int' ? (typeof a === 'number' && Math.floor(a) === a) : typeof a === t;
                if (!ok) throw new TypeError(name + ': argument ' + (i + 1) + ' must be ' + t);
            }
        };
    }
    var log = window.FakeLog = [];
    function define(objName, table) {
        var o = {};
        Object.keys(table).forEach(function (fn) {
            var entry = table[fn];   // [argument types, behaviour, 'A' for an action, action's result]
            var check = sig(objName + '.' + fn, entry[0]);
            o[fn] = function () {
                var args = Array.prototype.slice.call(arguments);
                check(args);
                log.push([objName + '.' + fn].concat(args));
                var r = entry[1] ? entry[1].apply(null, args) : undefined;
                return entry[2] === 'A' ? entry[3] : r;
            };
        });
        window[objName] = o;
    }
    function later(f, ms) { setTimeout(f, ms || 30); }

    /* ---- data ---- */
    var SONGS = ['茶山情歌', '月光下的约定', '城市的风', '海边的小屋', '故乡的云朵', '夜空中的灯', '你好再见', '雨夜花开',
                 '港口的灯塔', '千里之行', '一路向前', '青春不散场', '梦想起航', '山间小路', '白云深处', '晚风轻轻',
                 '旧时光', '北方的雪', 'Morning Light', '樱花小道', '星光之路', '说"再见"之前', '黑/白', '<b>不是标签</b>'];
    var SINGERS = ['黄美玲', '林晓雨', '陈子航', '周雨桐', '王建国', '李明轩&周雨桐', '张伟明', '星河乐队', '刘思琪', 'Anna Blake'];
    var LANGS = ['国语', '粤语', '闽南语', '英语', '日语', '韩语'];
    var ERRORS = ['服务器拒绝了下载请求：您的会员等级不足，需要钻石会员才能下载此歌曲。请升级会员后重试。',
                  '磁盘空间不足（剩余 82 MB，至少需要 100 MB）', '连接 FTP 服务器超时'];
    function pad(n) { return (n < 10 ? '0' : '') + n; }
    function item(i, state, recycled) {
        var size = [4096, 65543, 3145728, 47185920, 125829120, 734003200, 2147483647][i % 7];
        var p = state === 5 ? 100 : state === 0 || state === 1 ? 0 : Math.round(((i * 37) % 97) * 100 + 33) / 100;
        var speed = state === 3 ? ((i * 311) % 2400 + 80).toFixed(2) + ' KB/s' : state === 4 ? '-' : '';
        return {
            TaskNumber: String(100001 + i), TaskName: SONGS[i % SONGS.length], SongNumber: 'S' + (1000 + i),
            SongName: SONGS[i % SONGS.length], SingerName: SINGERS[i % SINGERS.length], LanguageName: LANGS[i % LANGS.length],
            Quality: String(i % 6), Progress: String(p), ProgressText: p.toFixed(1) + '%', FileSize: String(size),
            WorkSize: String(Math.floor(size * p / 100)), SpeedText: speed,
            OddTime: state === 3 ? '00:' + pad((i * 7) % 60) + ':' + pad((i * 13) % 60) : '',
            State: String(state), EndTime: state === 5 ? '2026-12-' + pad(1 + i % 16) + ' ' + pad(i % 24) + ':' + pad(i % 60) + ':05' : '-',
            ErrorText: state === 6 ? ERRORS[i % ERRORS.length] : ''
        };
    }
    var lists = { Downloading: [], Downloaded: [], Recycled: [] };
    if (!empty) {
        var nDown = num('tasks', 12), nDone = num('done', 128), nBin = num('bin', 3);
        var downStates = [3, 3, 3, 2, 4, 6, 3, 2, 2, 4, 1, 3, 3, 6];
        for (var i = 0; i < nDown; i++) lists.Downloading.push(item(i, downStates[i % downStates.length]));
        for (var j = 0; j < nDone; j++) lists.Downloaded.push(item(20000 + j, 5));
        for (var k = 0; k < nBin; k++) lists.Recycled.push(item(40000 + k, [4, 6, 5][k % 3]));
    }
    var storePending = '';
    var settings = { DownThreadMax: '3', DiskFreeWarning: '100', FtpTimeOut_Connect: '3000', FtpTimeOut_Read: '30000',
                     FtpTimeOut_Transfer: '10000', NAMINGFormula: 'n?_a?_l?', DownloadPath: '/home/ktv/歌曲下载',
                     Proxy_Host: '', Proxy_Port: '', Proxy_UserName: '', Proxy_Password: '', Proxy_Type: '0' };
    var user = q.get('user') === '1' ? 1001 : 0;
    var loginTicket = 0;
    var taste = { Status: '1', Hint: '开通会员，提升下载速度！', PermitSpeed: '4194304', ActualSpeed: '0' };

    function select(list, text) {
        if (text === '*') return list.slice();
        var nums = text.split(',');
        return list.filter(function (t) { return nums.indexOf(t.TaskNumber) >= 0; });
    }
    function getList(name) {
        return function (filter, sort, size, page) {
            var l = lists[name].filter(function (t) {
                if (!filter) return true;
                return (t.SongName + ' ' + t.SingerName + ' ' + t.TaskNumber).toLowerCase().indexOf(filter.toLowerCase()) >= 0;
            });
            if (sort) {
                var s = {};
                try { s = JSON.parse(sort); } catch (e) { s = {}; }
                var f = s.OrderField || 'OrderNumber', dir = String(s.OrderValue).toLowerCase() === 'asc' ? 1 : -1;
                var numeric = f === 'FileSize' || f === 'Progress' || f === 'Quality';
                l = l.slice().sort(function (a, b) {
                    if (s.DowningOnTop !== false) {
                        var da = a.State === '3' ? 0 : 1, db = b.State === '3' ? 0 : 1;
                        if (da !== db) return da - db;
                    }
                    if (f === 'OrderNumber') return 0;
                    var x = a[f], y = b[f];
                    if (numeric) return (Number(x) - Number(y)) * dir;
                    return String(x).localeCompare(String(y), 'zh-CN') * dir;
                });
            }
            var out = l.slice(size * (page - 1), size * page);
            return JSON.stringify({ List: out, Page: { PageSize: String(size), PageCount: String(Math.ceil(l.length / size)), PageNo: String(page) } });
        };
    }
    function move(from, to, text) {
        var moved = select(lists[from], text);
        lists[from] = lists[from].filter(function (t) { return moved.indexOf(t) < 0; });
        if (to) lists[to] = lists[to].concat(moved);
        var nums = text === '*' ? moved.map(function (t) { return t.TaskNumber; }).join(',') : text;
        later(function () {
            window.DeleteTaskItems(from, nums);
            if (from === 'Downloading') window.UpdateSongItem(nums, 2);
            if (to && moved.length) window.AddTaskItems(to, moved);
        });
    }
    function needUser() { if (!user) { later(window.ShowLoginBox); return true; } return false; }

    define('Window', {
        Move: [[], null, 'A', 0], Resize: [['string'], null, 'A', 0], Maximized: [[], null, 'A', 0],
        Minimized: [[], null, 'A', 0], Close: [[], null, 'A', 0],
        DoHyperlink: [['string'], function () { return 42; }], OpenFolder: [['string', ], function () { return true; }],
        SelectDirection: [['string', 'string', 'boolean'], function () { return '/home/ktv/新歌'; }]
    });
    define('Application', {
        GetAppUrls: [[], function () {
            var c = q.get('catalogue') || 'http://127.0.0.1:1/catalogue';
            return window.__fakeInit ? JSON.stringify({ Home: 'http://127.0.0.1:1/', Catalogue: c, Help: 'http://127.0.0.1:1/help' }) : '{}';
        }],
        CancelLogIn: [[], function () { ++loginTicket; return 1; }],
        GetAppKey: [[], function () { return user ? 'sim-appkey-1001' : ''; }],
        StartLogIn: [['string', 'string'], function (u, p) {
            var ticket = ++loginTicket;
            later(function () {
                if (ticket !== loginTicket) return;  // given up
                if (u === 'demo' && p === 'demo123') {
                    user = 1001;
                    window.DoLogInResult({ Code: '1', Reason: '', UserInfo: { UserId: '1001', UserName: 'demo', VipId: '0', VipIds: '0', VipName: '普通用户' },
                                           UnionInfo: { UnionId: '1', UnionName: '', RealName: '', BrandName: '' }, TotalDownSpeed: '1048576', AppKey: 'k' });
                } else window.DoLogInResult({ Code: '-1', Reason: '用户名或密码错误', UserInfo: {}, UnionInfo: {}, TotalDownSpeed: '0', AppKey: '' });
            }, 300);
            return 1;
        }],
        StartLogOut: [[], function () { user = 0; return 1; }],
        AddCount: [['int', 'string'], function () { return 1; }],
        LoadMyInfo: [[], function () { return 0; }],
        GetListCounts: [[], function () { return JSON.stringify(counts()); }],
        GetListView: [['string', 'string', 'string', 'int', 'int'], function (list, filter, sort, size, no) {
            if (list !== 'Errors' && !lists[list]) return '';
            var read = function (sorted, n) { return JSON.parse(list === 'Errors' ? errorList(filter, sorted, size, n) : getList(list)(filter, sorted, size, n)); };
            var page = read(sort, no), last = Number(page.Page.PageCount);
            if (last > 0 && no > last) page = read('', last);
            page.Counts = counts();
            return JSON.stringify(page);
        }]
    });
    function errorList(filter, sort, size, no) {
        var all = lists.Downloading;
        lists.Downloading = all.filter(function (t) { return String(t.State) === '6'; });
        try { return getList('Downloading')(filter, sort, size, no); } finally { lists.Downloading = all; }
    }
    function counts() {
        var n = function (k) { return String(lists[k].length); };
        return { Downloading: n('Downloading'), Downloaded: n('Downloaded'), Recycled: n('Recycled'),
                 Errors: String(lists.Downloading.filter(function (t) { return String(t.State) === '6'; }).length) };
    }
    function listObj(name, extra) {
        var o = {
            GetListCount: [[], function () { return lists[name].length; }],
            GetList: [['string', 'string', 'int', 'int'], getList(name)]
        };
        Object.keys(extra).forEach(function (k) { o[k] = extra[k]; });
        return o;
    }
    var allNumbers = function (name) { return [[], function () { return lists[name].map(function (t) { return t.TaskNumber; }).join(','); }]; };
    define('Downloading', listObj('Downloading', {
        GetAllTaskNumbers: allNumbers('Downloading'),
        GetErrorCount: [[], function () { return lists.Downloading.filter(function (t) { return String(t.State) === '6'; }).length; }],
        GetErrorList: [['string', 'string', 'int', 'int'], function (filter, sort, size, no) { return errorList(filter, sort, size, no); }],
        ImportTasks: [[], null, 'A', false],
        AddTasks: [['string'], function (text) {
            if (needUser()) return;
            var files = JSON.parse(text), added = [];
            files.forEach(function (f, x) {
                var n = f.FileNumber;
                if (!n || lists.Downloading.some(function (t) { return t.TaskNumber === n; })) return;
                var it = item(x, 2);
                it.TaskNumber = n; it.SongName = (f.SongInfo || f).SongName || n; it.SingerName = (f.SongInfo || f).SingerName || '';
                it.FileSize = f.FileSize || '0';
                lists.Downloading.push(it); added.push(it);
            });
            later(function () {
                window.AddTaskItems('Downloading', added);
                window.UpdateSongItem(added.map(function (t) { return t.TaskNumber; }).join(','), 1);
            });
        }, 'A', 0],
        DeleteTasks: [['string'], function (text) { move('Downloading', 'Recycled', text); }, 'A', 0],
        StartTasks: [['string'], function (text) {
            if (needUser()) return 0;
            var started = 0;
            select(lists.Downloading, text).forEach(function (t) {
                if (t.State !== '5') { t.State = '2'; started++; later(function () { window.UpdateTaskItem('Downloading', t, 'State'); }); }
            });
            return started;
        }],
        RetryTasks: [[], function () {
            if (needUser()) return 0;
            var failed = lists.Downloading.filter(function (t) { return String(t.State) === '6'; });
            failed.forEach(function (t) {
                t.State = '2'; t.ErrorText = ''; t.RetryDue = '0';
                later(function () { window.UpdateTaskItem('Downloading', t, 'State'); });
            });
            return failed.length;
        }],
        StopTasks: [['string'], function (text) {
            select(lists.Downloading, text).forEach(function (t) {
                t.State = '4'; t.SpeedText = '-'; later(function () { window.UpdateTaskItem('Downloading', t, 'State'); });
            });
        }, 'A', false],
        StartTaste: [[], function () {
            var s = 5;
            (function tick() {
                taste.Status = '2';
                window.UpdateTaste(2, '正在试用（剩余' + s + '秒试用结束）');
                if (s-- > 0) setTimeout(tick, 1000);
                else window.UpdateTaste(3, '试用结束，下载速度最高提升70%');
            })();
        }, 'A', 0],
        GetTaste: [[], function () { return JSON.stringify(taste); }],
        // ?limit=paused|hour|grant: the limit in force the status bar shows.
        GetSpeedLimit: [[], function () {
            var kind = q.get('limit') || 'grant';
            if (kind === 'paused') return JSON.stringify({ Rate: 0, Paused: true, Reason: 'paused', Until: '22:00', UntilDay: 0 });
            if (kind === 'hour') return JSON.stringify({ Rate: 204800, Paused: false, Reason: 'hour', Until: '18:00', UntilDay: 0 });
            return JSON.stringify({ Rate: 5242880, Paused: false, Reason: 'grant', Until: '', UntilDay: -1 });
        }]
    }));
    var check = { Running: false, Done: 0, Total: 0, BytesDone: 0, BytesTotal: 0, Items: [] };
    define('Downloaded', listObj('Downloaded', {
        GetAllTaskNumbers: allNumbers('Downloaded'),
        DeleteTasks: [['string'], function (text) { move('Downloaded', 'Recycled', text); }, 'A', 0],
        // answered actions: the desktop took the file
        PlayTask: [['string'], function () { return JSON.stringify({ ok: true, missing: '' }); }],
        FolderTask: [['string'], function () { return JSON.stringify({ ok: true, missing: '' }); }],
        // the check of downloaded songs: the first task counts as missing, the second as changed
        CheckTasks: [['string'], function (text) {
            var picked = select(lists.Downloaded, text);
            check = { Running: false, Cancelled: false, Done: picked.length, Total: picked.length,
                      BytesDone: 0, BytesTotal: 0, good: 0, sizeonly: 0, missing: 0, changed: 0, waiting: 0, Items: [] };
            picked.forEach(function (t, i) {
                var state = i === 0 ? 'missing' : i === 1 ? 'changed' : 'good';
                check[state]++;
                check.BytesTotal += Number(t.FileSize) || 0;
                check.Items.push({ TaskNumber: t.TaskNumber, TaskName: t.TaskName, State: state });
            });
            check.BytesDone = check.BytesTotal;
        }, 'A', false],
        CancelCheck: [[], null, 'A', false],
        GetCheck: [[], function () { return JSON.stringify(check); }],
        FetchAgain: [['string'], function (text) { move('Downloaded', 'Downloading', text); }, 'A', false],
        MissingFile: [['string'], function () { return ''; }],
        DownloadAgain: [['string'], null, 'A', false]
    }));
    define('Recycled', listObj('Recycled', {
        DeleteTasks: [['string'], function (text) { move('Recycled', null, text); }, 'A', false],
        RestoreTasks: [['string'], function (text) { move('Recycled', 'Downloading', text); }, 'A', false],
        CleanTasks: [[], function () { lists.Recycled = []; later(function () { window.ClearTaskItems('Recycled'); }); }, 'A', false]
    }));
    define('Setting', {
        GetDownloadPath: [[], function () { return settings.DownloadPath; }],
        SetDownloadPath: [['string'], function (v) { settings.DownloadPath = v; return true; }],
        GetSetting: [['string'], function (k) { return settings[k] || ''; }],
        SetSetting: [['string', 'string'], function (k, v) { settings[k] = v; return true; }],
        GetProxySetting: [[], function () {
            return JSON.stringify({ Host: settings.Proxy_Host, Port: settings.Proxy_Port, UserName: settings.Proxy_UserName, Password: settings.Proxy_Password });
        }],
        SetProxySetting: [['string'], function (v) {
            var p = JSON.parse(v);
            settings.Proxy_Host = p.Host; settings.Proxy_Port = p.Port; settings.Proxy_UserName = p.UserName; settings.Proxy_Password = p.Password;
            return true;
        }],
        GetStoreReport: [[], function () { return JSON.stringify({ kind: '', message: '' }); }],
        GetStoreGenerations: [[], function () {
            return JSON.stringify({ pending: storePending, generations: [
                { name: 'tasklist.dat.bak-20261231-080000', time: '2026-12-31 16:00:00', good: true, downloading: 3, downloaded: 128, recycled: 2 },
                { name: 'tasklist.dat.bak-20261231-020000', time: '2026-12-31 10:00:00', good: true, downloading: 5, downloaded: 120, recycled: 2 },
                { name: 'tasklist.dat.bak-20261230-010000', time: '2026-12-30 09:00:00', good: false, downloading: 0, downloaded: 0, recycled: 0 }] });
        }],
        RestoreStoreGeneration: [['string'], function (name) { storePending = name; return true; }],
        ExportTaskLists: [[], function () { return JSON.stringify({ ok: true, cancelled: false, message: '已导出 133 个任务' }); }],
        ImportTaskLists: [[], function () { return JSON.stringify({ ok: true, cancelled: false, message: '已导入 0 个任务' }); }],
        GetTlsPins: [[], function () { return JSON.stringify({ ok: true, pins: [] }); }],
        GetSettingsView: [['string'], function (keys) {
            var S = window.Setting, values = {};
            keys.split(',').forEach(function (k) { if (k) values[k] = settings[k] || ''; });
            return JSON.stringify({ DownloadPath: settings.DownloadPath, Values: values,
                                    Proxy: JSON.parse(S.GetProxySetting()), Generations: JSON.parse(S.GetStoreGenerations()),
                                    TlsPins: JSON.parse(S.GetTlsPins()) });
        }],
        AcceptTlsKey: [['string'], function () { return false; }, 'A', false],
        ForgetTlsPin: [['string'], function () { return false; }, 'A', false]
    });
    var dialogAnswer = window.FakeDialogAnswers = [];
    define('Dialog', {
        SetSize: [['int', 'int', 'int', 'int'], function (w, h) { document.documentElement.setAttribute('data-size', w + 'x' + h); }, 'A', false],
        DoOk: [['boolean'], function (s) { dialogAnswer.push(s ? 3 : 1); }, 'A', false],
        DoCancel: [[], function () { dialogAnswer.push(2); }, 'A', false],
        DoYes: [['boolean'], function (s) { dialogAnswer.push(s ? 8 : 6); }, 'A', false],
        DoNo: [[], function () { dialogAnswer.push(7); }, 'A', false],
        DoClose: [[], function () { dialogAnswer.push(2); }, 'A', false]
    });

    /* ---- what the program does on its own after the page loaded ---- */
    window.addEventListener('load', function () {
        if (typeof window.SetDialog === 'function') {
            var d = q.get('dialog');
            window.SetDialog(d ? JSON.parse(d) : { Title: '确认', Message: '确实要删除选中的任务吗？',
                                                    Check: { Value: '0', Text: '同时删除文件' }, Buttons: ['Yes', 'No'], Type: '3' });
            return;
        }
        window.SetEnabled('GoBack', 0); window.SetEnabled('GoForward', 0);
        if (q.get('noinit') !== '1') later(function () { window.__fakeInit = true; window.InitWeb(); }, 50);
        window.ShowDebugHint('通讯正常.');
        if (user) window.DoLogInResult({ Code: '1', Reason: '', UserInfo: { UserId: '1002', UserName: '星光KTV-前台', VipId: '2', VipIds: '2', VipName: '黄金会员' },
                                         UnionInfo: {}, TotalDownSpeed: '4194304', AppKey: 'k' });
        var speeds = [820, 1400, 2100, 2600, 3300, 3100, 3500, 3400, 2900, 3600, 3482];
        var tick = 0;
        for (var s = 0; s < 40; s++) window.UpdateTotalSpeed((speeds[s % speeds.length] + (s * 37) % 300) + 'KB/s');
        if (q.get('live') !== '0') {
            setInterval(function () { window.UpdateTotalSpeed((3000 + (tick++ * 97) % 900) + 'KB/s'); }, 1000);
            // five tasks, ten reports a second each
            setInterval(function () {
                lists.Downloading.filter(function (t) { return t.State === '3'; }).slice(0, 5).forEach(function (t) {
                    var p = Math.min(99.99, Number(t.Progress) + 0.07);
                    t.Progress = String(Math.round(p * 100) / 100);
                    t.WorkSize = String(Math.floor(Number(t.FileSize) * p / 100));
                    window.UpdateTaskItem('Downloading', t, 'Progress,UsedTime,Speed');
                });
            }, 100);
        }
        if (q.get('view')) window.ZantPage.show(q.get('view'));
        if (q.get('login') === '1') {
            window.ShowLoginBox();
            document.getElementById('login-user').value = 'demo';
            document.getElementById('login-pass').value = 'wrong';
            window.DoLogInResult({ Code: '-1', Reason: '用户名或密码错误', UserInfo: {}, UnionInfo: {}, TotalDownSpeed: '0', AppKey: '' });
        }
        if (q.get('badsetting') === '1') {
            var inp = document.getElementById('set-FtpTimeOut_Read');
            inp.value = '30 秒';
            inp.dispatchEvent(new Event('change'));
            document.getElementById('px-type').value = '8';
            document.getElementById('px-type').dispatchEvent(new Event('change'));
            document.getElementById('px-host').value = 'proxy.ktv.lan';
            document.getElementById('px-port').value = '70000';
            document.getElementById('px-save').click();
        }
        if (q.get('select')) {
            var L = window.ZantPage.Lists;
            if (q.get('select') === 'all') L.cfg().sel.selectAll();
            else q.get('select').split(',').forEach(function (n) { L.cfg().sel.toggle(n, L.order); });
            L.paintSelection();
        }
    });
})();
