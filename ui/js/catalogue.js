/* The catalogue: the service's song pages in a frame, with back, forward, home and
 * reload of our own, and the empty states while the service is away. */
(function (Z) {
    'use strict';
    var $id = Z.$id, call = Z.call;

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

    Z.Catalogue = Catalogue;
})(window.ZantUi);
