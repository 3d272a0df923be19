/* The account: the signed-in user and level in the title bar, and the sign-in box,
 * which is modal while it is open. */
(function (Z) {
    'use strict';
    var L = Z.L, $id = Z.$id, call = Z.call, notice = Z.notice;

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
            // While a sign-in is on its way 取消 gives it up and keeps the box
            // for the next try; else it closes the box.
            $id('login-cancel').addEventListener('click', function () { Account.cancelOrClose(); });
            $id('loginbox').addEventListener('submit', function (ev) { ev.preventDefault(); Account.submit(); });
            $id('loginbox').addEventListener('keydown', function (ev) {
                if (ev.key === 'Escape') { ev.preventDefault(); Account.cancelOrClose(); }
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
        // The sign-in's own line: an error in red, progress (kind 'progress')
        // in the muted colour.
        say: function (text, kind) {
            var err = $id('login-err');
            err.textContent = text;
            err.classList.toggle('progress', kind === 'progress');
        },
        // Progress of a sign-in on its way: the program answers when the
        // service does, which can take the portals' whole time-out. After a
        // few seconds the line says how long it has waited, once a second
        // while it waits (and no timer runs otherwise).
        waitTimer: 0,
        startedAt: 0,
        STILL_AFTER_MS: 5000,
        waiting: function () {
            this.stopWaiting();
            this.startedAt = Date.now();
            this.say('正在连接曲库服务…', 'progress');
            var self = this;
            var tick = function () {
                var waited = Math.floor((Date.now() - self.startedAt) / 1000);
                self.say('仍在连接…（已等待 ' + waited + ' 秒）', 'progress');
                self.waitTimer = setTimeout(tick, 1000 - (Date.now() - self.startedAt) % 1000);
            };
            this.waitTimer = setTimeout(tick, this.STILL_AFTER_MS);
        },
        stopWaiting: function () {
            if (this.waitTimer) { clearTimeout(this.waitTimer); this.waitTimer = 0; }
        },
        cancelOrClose: function () {
            if (!this.pending) { this.close(); return; }
            // The program forgets the sign-in: its answer, when it comes, changes nothing.
            call('Application', 'CancelLogIn', []);
            this.pending = false;
            this.stopWaiting();
            $id('login-submit').disabled = false;
            this.say('登录已取消，尚未登录，可以重新登录。', 'progress');
            $id('login-submit').focus();
        },
        open: function (why) {
            $id('login-why').textContent = why || '登录后即可下载曲库中的歌曲。';
            if (!this.pending) this.say('');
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
            // Closed while on its way, the sign-in still counts: its answer
            // signs in (or says why not, in the box opened again).
            $id('login-submit').disabled = false;
        },
        submit: function () {
            var user = $id('login-user').value.trim();
            var pass = $id('login-pass').value;
            if (!user) { this.say('请输入账号'); $id('login-user').focus(); return; }
            if (!pass) { this.say('请输入密码'); $id('login-pass').focus(); return; }
            this.waiting();
            this.pending = true;
            $id('login-submit').disabled = true;
            call('Application', 'StartLogIn', [user, pass]);
        },
        result: function (res) {
            res = res || {};
            var code = L.toNumber(res.Code);
            this.stopWaiting();
            this.pending = false;
            if (code > 0) {
                var info = res.UserInfo || {};
                this.setUser(info);
                this.close();
                notice('登录成功，欢迎 ' + (info.UserName || ''));
                // The limit in force, not the grant alone: an hour's limit or a
                // trial may hold. The grant is in force before this answer comes.
                Z.Limit.refresh();
                Z.Taste.refresh();
                return;
            }
            $id('login-submit').disabled = false;
            var reason = (typeof res.Reason === 'string' && res.Reason) ? res.Reason : '登录失败，请检查账号和密码后重试。';
            if ($id('overlay').classList.contains('hidden')) this.open('');
            this.say(reason);
            $id('login-pass').select();
        },
        setUser: function (info) {
            this.signedIn = !!info;
            $id('acct-in').classList.toggle('hidden', !info);
            $id('acct-out').classList.toggle('hidden', !!info);
            if (!info) { Z.Limit.show(); return; }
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

    Z.Account = Account;
})(window.ZantUi);
