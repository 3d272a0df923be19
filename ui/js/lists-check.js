/* The task lists, fourth part: the downloaded list's details of one song (its file's
 * SHA-256 among them) and the check of downloaded songs: the program re-reads the
 * selected or all finished files against their stored size and digest on a thread
 * of its own; the page asks how far it is while it runs, shows the progress with a
 * way to cancel, then the good, missing and changed files, and fetches the missing
 * or changed ones again with one click (the program asks the service's rights as
 * for a new download, and the sign-in box when nobody is signed in). */
(function (Z) {
    'use strict';
    var L = Z.L, $id = Z.$id, call = Z.call, el = Z.el, button = Z.button, notice = Z.notice,
        Lists = Z.Lists;

    var POLL_MS = 300;
    var WORDS = { good: '完好', sizeonly: '大小相符（无校验值）', missing: '文件缺失', changed: '文件已改变', waiting: '未检查' };

    function panel() {
        var p = $id('check-panel');
        if (!p) {
            p = el('div', 'checkpanel hidden');
            p.id = 'check-panel';
            p.setAttribute('role', 'region');
            p.setAttribute('aria-label', '歌曲详情与文件检查');
            var tb = $id('toolbar');
            tb.parentNode.insertBefore(p, tb.nextSibling);
        }
        return p;
    }
    function hide() { var p = $id('check-panel'); if (p) { p.classList.add('hidden'); p.textContent = ''; } }
    function closeButton() { return button('关闭', null, null, function () { Check.closed = true; hide(); }); }
    function row(label, value, cls) {
        var r = el('div', 'kv');
        r.appendChild(el('span', 'k', label));
        r.appendChild(el('span', 'v' + (cls ? ' ' + cls : ''), value));
        return r;
    }

    var Check = {
        timer: 0,
        closed: true,
        last: null,

        // One song's details: what the list knows of it, its file's digest.
        details: function () {
            var n = Lists.firstSelected(), r = n && Lists.rows.get(n);
            if (!r) { notice('请先选择一首歌曲'); return; }
            var it = r.item, p = panel();
            this.stop();
            p.textContent = '';
            p.classList.remove('hidden');
            var head = el('div', 'head');
            head.appendChild(el('strong', null, '歌曲详情'));
            head.appendChild(el('span', 'grow'));
            head.appendChild(closeButton());
            p.appendChild(head);
            var singer = it.SingerName || '';
            p.appendChild(row('歌名', (it.SongName || it.TaskName || it.TaskNumber) + (singer ? ' — ' + singer : '')));
            p.appendChild(row('编号', it.TaskNumber));
            p.appendChild(row('大小', L.taskFigures(it).sizeText + '（' + (Number(it.FileSize) || 0) + ' 字节）'));
            p.appendChild(row('完成时间', L.formatEndTime(it.EndTime) || '—'));
            p.appendChild(row('SHA-256', it.FileSha256 || '（下载时未记录）', 'mono'));
            this.closed = false;
        },

        // Starts the check of the selection, or of every finished song without one.
        start: function () {
            var cfg = Lists.cfg(), sel = cfg.sel, count = sel.count(cfg.count);
            if (!cfg.count) { notice('没有可以检查的歌曲'); return; }
            call('Downloaded', 'CheckTasks', [count ? sel.text() : '*']);
            notice(count ? '正在检查 ' + count + ' 首歌曲…' : '正在检查全部歌曲…');
            this.closed = false;
            this.poll();
        },
        cancel: function () { call('Downloaded', 'CancelCheck', []); },
        stop: function () { clearTimeout(this.timer); this.timer = 0; },
        poll: function () {
            var self = this;
            this.stop();
            var text = call('Downloaded', 'GetCheck', [], '');
            var state = null;
            try { state = text ? JSON.parse(text) : null; } catch (e) { state = null; }
            if (!state) return;
            this.last = state;
            if (!this.closed && Lists.name === 'Downloaded') this.paint(state);
            if (state.Running) this.timer = setTimeout(function () { self.poll(); }, POLL_MS);
        },
        paint: function (s) {
            var p = panel();
            p.textContent = '';
            p.classList.remove('hidden');
            var head = el('div', 'head');
            head.appendChild(el('strong', null, s.Running ? '正在检查已下载的歌曲' : s.Cancelled ? '检查已取消' : '检查完成'));
            var pct = s.BytesTotal > 0 ? Math.min(100, Math.floor(s.BytesDone * 100 / s.BytesTotal)) : (s.Running ? 0 : 100);
            var bar = el('div', 'bar'), track = el('div', 'track'), fill = el('div', 'fill');
            fill.style.width = pct + '%';
            track.appendChild(fill); bar.appendChild(track);
            bar.setAttribute('role', 'progressbar');
            bar.setAttribute('aria-valuemin', '0'); bar.setAttribute('aria-valuemax', '100');
            bar.setAttribute('aria-valuenow', String(pct));
            bar.setAttribute('aria-label', '检查进度');
            head.appendChild(bar);
            head.appendChild(el('span', 'muted', '已检查 ' + s.Done + ' / ' + s.Total + ' 首 · ' +
                L.formatSize(s.BytesDone) + ' / ' + L.formatSize(s.BytesTotal)));
            head.appendChild(el('span', 'grow'));
            if (s.Running) head.appendChild(button('取消检查', 'pause', null, function () { Check.cancel(); }));
            else head.appendChild(closeButton());
            p.appendChild(head);

            var sum = el('div', 'sum');
            [['good', 'ok'], ['sizeonly', 'ok'], ['missing', 'bad'], ['changed', 'bad'], ['waiting', '']].forEach(function (k) {
                if (s[k[0]] > 0 || k[0] === 'good' || (k[0] !== 'waiting' && k[1] === 'bad'))
                    sum.appendChild(el('span', 'count ' + (s[k[0]] > 0 ? k[1] : 'muted'), WORDS[k[0]] + ' ' + (s[k[0]] || 0)));
            });
            p.appendChild(sum);

            var bad = (s.Items || []).filter(function (i) { return i.State === 'missing' || i.State === 'changed'; });
            if (bad.length) {
                var list = el('ul', 'problems');
                bad.forEach(function (i) {
                    var li = el('li');
                    li.appendChild(el('span', 'w bad', WORDS[i.State]));
                    li.appendChild(el('span', null, i.TaskName || i.TaskNumber));
                    list.appendChild(li);
                });
                p.appendChild(list);
                if (!s.Running) {
                    var again = button('重新下载 ' + bad.length + ' 首', 'down', 'primary', function () {
                        call('Downloaded', 'FetchAgain', [bad.map(function (i) { return i.TaskNumber; }).join(',')]);
                        if (Z.Account && Z.Account.signedIn) notice('已重新开始下载 ' + bad.length + ' 首歌曲');
                        Check.closed = true; hide();
                    });
                    again.id = 'check-again';
                    p.appendChild(again);
                }
            }
        }
    };

    // The downloaded list's toolbar gains the two verbs; other lists hide the panel.
    var build = Lists.buildToolbar;
    Lists.buildToolbar = function () {
        build.apply(this, arguments);
        if (this.name !== 'Downloaded') { Check.stop(); hide(); return; }
        var bar = $id('toolbar'), grow = bar.querySelector('.grow');
        var info = button('详情', null, null, function () { Check.details(); });
        info.setAttribute('data-needs', 'one');
        var check = button('检查文件', 'done', null, function () { Check.start(); });
        check.id = 'check-files';
        check.setAttribute('data-needs', 'rows');
        bar.insertBefore(el('span', 'sep'), grow);
        bar.insertBefore(info, grow);
        bar.insertBefore(check, grow);
        // a check still running when the list is opened again shows its progress
        if (Check.last && Check.last.Running) { Check.closed = false; Check.poll(); }
    };

    Z.Check = Check;
})(window.ZantUi);
