/* The status bar: the total speed with its last minute drawn small, and the
 * trial of faster downloads. */
(function (Z) {
    'use strict';
    var L = Z.L, $id = Z.$id, call = Z.call, notice = Z.notice;

    // Drawn only when what it shows changes, at the next slot of the program's
    // reports (Z.frames): the program reports the total every second, and each
    // repaint, however small, costs a frame of the whole window.
    var Speed = {
        history: new L.SpeedHistory(60),
        get samples() { return this.history.samples; },
        textDue: false,
        graphDue: false,
        push: function (bps) {
            var changed = this.history.push(bps);
            this.textDue = this.textDue || changed.text;
            this.graphDue = this.graphDue || changed.graph;
            // Signing in or out changes whether the limit shows: looked at each
            // second. A second that changes nothing asks for no frame at all.
            if (this.textDue || this.graphDue || Limit.due())
                Z.frames.soon('speed', function () { Speed.paint(); });
        },
        paint: function () {
            if (this.textDue) Z.setText($id('speed-text'), this.history.text);
            // Limit.show draws the graph when its line moves.
            var drawn = Limit.drawnRate;
            Limit.show();
            if (this.graphDue && Limit.drawnRate === drawn) this.draw();
            this.textDue = this.graphDue = false;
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
            var max = Math.max.apply(null, s.concat([1, Limit.lineRate()]));
            g.beginPath();
            for (var i = 0; i < s.length; i++) {
                var x = w - (s.length - 1 - i) * (w / 59);
                var y = h - 2 - (s[i] / max) * (h - 4);
                if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
            }
            g.strokeStyle = '#1a64d6'; g.lineWidth = 1.5; g.stroke();
            var title = '最近一分钟：最高 ' + L.formatRate(max === 1 ? 0 : max);
            if (c.title !== title) c.title = title;
            if (s.length > 1) {
                g.lineTo(w, h - 1); g.lineTo(w - (s.length - 1) * (w / 59), h - 1); g.closePath();
                g.fillStyle = 'rgba(26,100,214,.12)'; g.fill();
            }
            Limit.drawLine(g, w, h, max);
        }
    };

    // The total in force and where it comes from: asked once when the page
    // starts, then sent by the program whenever it changes (UpdateSpeedLimit),
    // so the page asks nothing while it waits; drawn as a dashed line in the
    // speed graph.
    var Limit = {
        last: null,
        refresh: function () {
            var v = null;
            try { v = JSON.parse(call('Downloading', 'GetSpeedLimit', [], '') || 'null'); } catch (e) { v = null; }
            this.apply(v);
        },
        drawnRate: 0,  // the line the graph shows now
        apply: function (v) {
            this.last = v && typeof v === 'object' ? v : null;
            this.show();
        },
        // Before sign-in nothing downloads: no limit to speak of, unless an hour holds.
        shown: function () {
            return !!this.last && (Z.Account && Z.Account.signedIn || this.last.Reason === 'paused' || this.last.Reason === 'hour');
        },
        // Until the service grants a speed, the program runs under a small
        // start value of its own: that is no grant, and the page says it waits.
        awaitingGrant: function () {
            return !!this.last && this.last.Reason === 'grant' && this.last.Granted === false;
        },
        // The text and the graph's line for the limit known; once a second
        // with the speed, since signing in changes whether they show.
        // Unchanged, it writes and draws nothing.
        text: function () {
            return !this.shown() ? '' : this.awaitingGrant() ? '等待服务授权…' : L.limitText(this.last);
        },
        paused: function () { return !!(this.shown() && this.last.Paused); },
        // Whether show would change anything.
        due: function () {
            var el = $id('limit');
            return el.textContent !== this.text() || el.classList.contains('paused') !== this.paused() ||
                   this.lineRate() !== this.drawnRate;
        },
        show: function () {
            var el = $id('limit'), text = this.text();
            if (el.textContent !== text) el.textContent = text;
            el.classList.toggle('paused', this.paused());
            // The graph draws only when its line moves.
            if (this.lineRate() !== this.drawnRate) Speed.draw();
        },
        lineRate: function () {
            var v = this.last;
            return this.shown() && !this.awaitingGrant() && !v.Paused && L.toNumber(v.Rate) > 0 ? L.toNumber(v.Rate) : 0;
        },
        drawLine: function (g, w, h, max) {
            var rate = this.lineRate();
            this.drawnRate = rate;
            if (!rate) return;
            var y = Math.round(h - 2 - (rate / max) * (h - 4)) + 0.5;
            g.save();
            g.setLineDash([3, 2]); g.strokeStyle = '#c47d00'; g.lineWidth = 1;
            g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke();
            g.restore();
        }
    };

    // The session's text. While the service is away it says when the next try
    // is due: the program sends the due time once, and the page counts down
    // to it by itself, one change a second, and stops when the time is up.
    var Hint = {
        text: '',
        due: 0,
        timer: 0,
        show: function (text, due) {
            this.text = String(text == null ? '' : text);
            this.due = L.toNumber(due) > 0 ? L.toNumber(due) : 0;
            this.draw();
        },
        draw: function () {
            if (this.timer) { clearTimeout(this.timer); this.timer = 0; }
            var h = $id('hint'), t = this.text;
            if (this.due && t.indexOf('{n}') >= 0) {
                var left = this.due - Date.now();
                if (left > 500) {
                    t = t.replace('{n}', String(Math.round(left / 1000)));
                    // At the next half second, where the rounded figure changes.
                    this.timer = setTimeout(function () { Hint.timer = 0; Hint.draw(); }, (left - 500) % 1000 + 1);
                } else {
                    t = '正在重新连接曲库服务…';
                }
            }
            if (h.textContent !== t) { h.textContent = t; h.title = t; }
            h.classList.toggle('away', !!this.due);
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

    Z.Speed = Speed;
    Z.Limit = Limit;
    Z.Taste = Taste;
    Z.Hint = Hint;
})(window.ZantUi);
