/* The task lists, third part: the verbs of the toolbar, the rows and the keys, and
 * what the page functions report about the lists (tasks added, deleted, cleared,
 * moved from one list to another). The program asks its own questions (delete,
 * empty the bin). */
(function (Z) {
    'use strict';
    var L = Z.L, $id = Z.$id, call = Z.call, notice = Z.notice, LISTS = Z.LISTS, Lists = Z.Lists, frames = Z.frames;

    Object.assign(Lists, {
        rowAct: function (what, tr) {
            var n = tr.getAttribute('data-n');
            if (what === 'play' || what === 'folder') this.openFile(what, n);
            else if (what === 'restore') this.restore(n);
        },
        // Toolbar and keyboard verbs. The program asks its own questions (delete, empty).
        act: function (what) {
            var cfg = this.cfg(), sel = cfg.sel, text = sel.text(), count = sel.count(cfg.count);
            var need = function () { if (!count) { notice('请先选择任务'); return false; } return true; };
            switch (what) {
            case 'start':
                if (!need()) return;
                // the tasks that really started (or wait for a slot); without a
                // user the program answers with the sign-in box instead
                var started = call('Downloading', 'StartTasks', [text], 0);
                if (Z.Account.signedIn) notice(started > 0 ? '已开始 ' + started + ' 个任务' : '没有任务开始');
                break;
            case 'pause':
                if (!need()) return;
                call('Downloading', 'StopTasks', [text]);
                notice('已暂停 ' + count + ' 个任务');
                break;
            case 'startAll':
                if (!cfg.count) { notice('没有可以开始的任务'); return; }
                var all = call('Downloading', 'StartTasks', ['*'], 0);
                if (Z.Account.signedIn) notice(all > 0 ? '已开始 ' + all + ' 个任务' : '没有任务开始');
                break;
            case 'retryAll':
                // every failed task in one call; the program counts what started
                var again = call('Downloading', 'RetryTasks', [], 0);
                if (Z.Account.signedIn) notice(again > 0 ? '已重试 ' + again + ' 个出错的任务' : '没有可以重试的任务');
                this.refreshErrors();
                break;
            case 'pauseAll':
                if (!cfg.count) { notice('没有正在进行的任务'); return; }
                call('Downloading', 'StopTasks', ['*']); notice('已暂停全部任务'); break;
            case 'import':
                call('Downloading', 'ImportTasks', []); break;
            case 'delete':
                if (!need()) return;
                call(this.name, 'DeleteTasks', [text]);
                break;
            case 'play':
            case 'folder':
                var n = this.firstSelected();
                if (!n) { notice('请先选择一首歌曲'); return; }
                this.openFile(what, n);
                break;
            case 'restore':
                if (!need()) return;
                this.restore(text);
                break;
            case 'clean':
                call('Recycled', 'CleanTasks', []); break;
            }
        },

        // Play or show a finished song in one call, which answers how it
        // went; one whose file is gone says so and the program offers to
        // download it again.
        openFile: function (what, n) {
            var play = what === 'play', answer = null;
            try { answer = JSON.parse(call('Downloaded', play ? 'PlayTask' : 'FolderTask', [n], '') || 'null'); } catch (e) { answer = null; }
            if (!answer || typeof answer !== 'object') answer = { ok: false, missing: '' };
            if (answer.missing) {
                notice('文件已不存在：' + String(answer.missing));
                call('Downloaded', 'DownloadAgain', [n]);
                return;
            }
            if (answer.ok) notice(play ? '正在打开歌曲…' : '正在打开文件夹…');
            else notice(play ? '没能打开这首歌曲，请确认电脑上装有视频播放程序。' : '没能打开歌曲所在的文件夹。');
        },

        // The lists the tasks arrive in say where they went back to.
        restore: function (text) {
            Z.restoredAt = Date.now();
            call('Recycled', 'RestoreTasks', [text]);
        },

        // What the page functions report about the lists, drawn at the next slot
        // of the program's reports (Z.frames). A song's end arrives as several
        // calls a few milliseconds apart (its state, its leaving the downloading
        // list, its arrival in the downloaded one), and five songs often end
        // together: such a burst is drawn once, and the counts are read once for
        // it, or come along with a page read when one is due.
        added: function (name, items) {
            var self = this;
            var move = L.arrival(this.name, name, items, function (n) { return self.rows.has(n); });
            if (move.leaving.length) this.deleted(this.name, move.leaving);
            if (name === this.name && LISTS[Z.current]) this.scheduleReload();
            else this.countSoon();
        },
        // The rows of the list shown that go at the next slot, and the list they belong to.
        leaving: new Set(),
        leavingList: null,
        deleted: function (name, numbers) {
            LISTS[name].sel.dropTasks(numbers);
            if (name !== this.name) { this.countSoon(); return; }
            if (this.leavingList !== name) { this.leaving.clear(); this.leavingList = name; }
            var self = this;
            numbers.forEach(function (n) { self.leaving.add(n); self.reports.drop(n); });
            frames.soon('leave', function () { Lists.removeLeaving(); });
        },
        removeLeaving: function () {
            var numbers = Array.from(this.leaving), list = this.leavingList;
            this.leaving.clear();
            this.leavingList = null;
            // The operator opened another list meanwhile: it was read as it is now.
            if (list !== this.name) return;
            var self = this, shown = this.order.length, v = this.cfg().view;
            numbers.forEach(function (n) {
                var r = self.rows.get(n);
                if (r) { r.tr.remove(); self.rows.delete(n); self.reports.drop(n); }
            });
            var left = this.rows.size;
            if (left !== shown) {
                this.order = this.order.filter(function (n) { return self.rows.has(n); });
                if (this.cursor && !this.rows.has(this.cursor)) this.cursor = null;
                this.numberRows();
            }
            this.paintSelection();
            // The first page held the whole list: what stays is the whole
            // list still, in its order, and nothing comes up from a next
            // page. Otherwise the page is read again to fill the gap (in the
            // same turn: a job given by a job runs in its slot).
            if (v.pageNo === 1 && shown < v.pageSize) {
                if (left !== shown && !left && this.status === 'ok') this.showState(v.filter ? 'nomatch' : 'empty');
            } else if (LISTS[Z.current]) {
                this.scheduleReload();
                return;
            }
            this.countSoon();
        },
        cleared: function (name) {
            LISTS[name].sel.clear();
            if (name === this.name) {
                this.leaving.clear();
                frames.drop('leave');
                $id('rows').textContent = '';
                this.rows = new Map(); this.order = []; this.reports.clear(); this.cursor = null;
                // the page read again brings the counts along
                if (LISTS[Z.current]) { this.load(); return; }
            }
            this.refreshCounts();
        }
    });
})(window.ZantUi);
