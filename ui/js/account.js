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
                Z.Taste.refresh();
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

    Z.Account = Account;
})(window.ZantUi);
