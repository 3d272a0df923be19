/* The main window's page, last part: the page functions the program calls, and the
 * start of the page once every part has loaded. The program calls these by name;
 * their names and arguments are fixed. */
(function (Z) {
    'use strict';
    var L = Z.L, $id = Z.$id, call = Z.call, notice = Z.notice, LISTS = Z.LISTS, Lists = Z.Lists,
        Account = Z.Account, Catalogue = Z.Catalogue, Settings = Z.Settings, Speed = Z.Speed, Taste = Z.Taste;

    var webStarted = false;
    window.InitWeb = function () {
        webStarted = true;
        Catalogue.start();
        // a list shown is read with its counts
        if (LISTS[Z.current]) Lists.load(); else Lists.refreshCounts();
        Taste.refresh();
    };
    window.ShowLoginBox = function () { Account.open('请先登录，再添加或开始下载任务。'); };
    window.ShowDebugHint = function (text, retryAt) { Z.Hint.show(text, retryAt); };
    window.DoLogInResult = function (res) { Account.result(res); };
    window.UpdateTotalSpeed = function (text) {
        var bps = L.parseTotalSpeed(text);
        Speed.push(isNaN(bps) ? 0 : bps);
        // The rows' waiting changes go into the same frame as the figure.
        Lists.paintNow();
    };
    window.UpdateSpeedLimit = function (limit) { Z.Limit.apply(limit); };
    window.UpdateMyVip = function (level) { Account.vip(level); };
    window.UpdateTaskItem = function (list, item, fields) { if (LISTS[list]) Lists.updated(list, item, String(fields || '')); };
    // The tasks that arrived since the last notice, by list: the notice of a
    // burst (five songs ending together) is one, at the slot that draws it.
    var arrived = new Map();
    window.AddTaskItems = function (list, items) {
        if (!LISTS[list]) return;
        items = Array.isArray(items) ? items : [];
        Lists.added(list, items);
        if (!items.length) return;
        // A restore's tasks arrive as new ones: they went back, nothing finished.
        var restored = !!Z.restoredAt && Date.now() - Z.restoredAt < 3000;
        var gathered = arrived.get(list);
        if (!gathered || gathered.restored !== restored) arrived.set(list, gathered = { items: [], restored: restored });
        Array.prototype.push.apply(gathered.items, items);
        Z.frames.soon('arrived', function () {
            var said = '';
            arrived.forEach(function (g, name) { said = L.addedNotice(name, g.items, g.restored) || said; });
            arrived.clear();
            if (said) notice(said);
        });
    };
    window.DeleteTaskItems = function (list, numbers) { if (LISTS[list]) Lists.deleted(list, L.splitNumbers(numbers)); };
    window.ClearTaskItems = function (list) { if (LISTS[list]) Lists.cleared(list); };
    window.UpdateSongItem = function (numbers, state) { Catalogue.songs(L.splitNumbers(numbers), Number(state)); };
    window.RefuseSongItems = function (numbers, text) {
        Catalogue.songs(L.splitNumbers(numbers), 2);
        notice(String(text == null ? '' : text), true);
    };
    window.UpdateTaste = function (state, hint) { Taste.show(Number(state), hint); };
    window.SetEnabled = function (name, on) {
        if (name === 'GoBack' || name === 'GoForward') Catalogue.enabled(name, Number(on) === 1);
    };

    /* ---------- start ---------- */

    Z.Chrome.init();
    Account.init();
    Catalogue.init();
    Lists.init();
    Settings.init();
    Z.StoreUi.init();
    Z.CertsUi.init();
    Taste.init();
    Speed.draw();
    Z.Limit.refresh();
    Lists.refreshCounts();
    // Operators mostly watch progress: open on the downloading list, or on the
    // catalogue when there is nothing to watch yet.
    Z.show(LISTS.Downloading.count > 0 ? 'Downloading' : 'catalogue');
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
    // For the window tests: the view switch and the lists' state.
    window.ZantPage = { show: Z.show, Lists: Lists, Settings: Settings };
})(window.ZantUi);
