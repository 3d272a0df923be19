/* The task lists' safety: the note after a start that repaired or restored the
 * task list, the backups in the settings (restored at the next start), and the
 * export and import of the three lists. */
(function (Z) {
    'use strict';
    var $id = Z.$id, call = Z.call, el = Z.el;

    function parse(text, fallback) {
        try {
            var v = JSON.parse(text || '');
            return v && typeof v === 'object' ? v : fallback;
        } catch (e) { return fallback; }
    }

    var StoreUi = {
        init: function () {
            $id('store-export').addEventListener('click', function () { StoreUi.exportLists(); });
            $id('store-import').addEventListener('click', function () { StoreUi.importLists(); });
            $id('store-banner-close').addEventListener('click', function () { $id('store-banner').classList.add('hidden'); });
            // Said once after the start and kept until the operator closes it.
            var report = parse(call('Setting', 'GetStoreReport', [], ''), {});
            if (report.message) {
                $id('store-banner-text').textContent = String(report.message);
                var bad = report.kind === 'notrepaired' || report.kind === 'restorefailed';
                $id('store-banner').className = 'banner' + (bad ? ' err' : '');
            }
        },
        // Given: the generations as the settings view read them.
        load: function (given) {
            var info = given && typeof given === 'object' ? given
                : parse(call('Setting', 'GetStoreGenerations', [], ''), { pending: '', generations: [] });
            var gens = Array.isArray(info.generations) ? info.generations : [];
            var pending = String(info.pending || '');
            var body = $id('store-gens').tBodies[0];
            while (body.firstChild) body.removeChild(body.firstChild);
            if (!gens.length) {
                var tr = el('tr'), td = el('td', 'muted', '还没有备份：程序下次启动时会自动备份。');
                td.colSpan = 5;
                tr.appendChild(td);
                body.appendChild(tr);
            }
            gens.forEach(function (g) {
                var name = String(g.name || '');
                var tr = el('tr');
                tr.appendChild(el('td', 'time', String(g.time || name)));
                if (g.good) {
                    ['downloading', 'downloaded', 'recycled'].forEach(function (k) {
                        tr.appendChild(el('td', 'num', String(Number(g[k]) || 0)));
                    });
                } else {
                    var broken = el('td', 'err', '无法读取');
                    broken.colSpan = 3;
                    tr.appendChild(broken);
                }
                var act = el('td', 'act');
                if (name === pending) {
                    act.appendChild(el('span', 'pending', '下次启动时恢复'));
                    act.appendChild(Z.button('取消', null, 'small', function () { StoreUi.restore(''); }));
                } else if (g.good) {
                    var b = Z.button('恢复', null, 'small', function () { StoreUi.restore(name, String(g.time || name)); });
                    b.setAttribute('aria-label', '恢复 ' + String(g.time || name) + ' 的备份');
                    act.appendChild(b);
                }
                tr.appendChild(act);
                body.appendChild(tr);
            });
        },
        restore: function (name, time) {
            var ok = call('Setting', 'RestoreStoreGeneration', [name], false) === true;
            this.load();
            if (!ok) Z.Settings.msg('store', name ? '无法安排恢复：备份文件已不存在。' : '无法取消恢复。', true);
            else if (name) Z.Settings.msg('store', '将在下次启动程序时恢复 ' + time + ' 的备份；当前的任务列表会另存保留。');
            else Z.Settings.msg('store', '已取消恢复。');
        },
        result: function (text) {
            var r = parse(text, { ok: false, cancelled: false, message: '程序没有应答' });
            if (r.cancelled) return;
            Z.Settings.msg('store-io', String(r.message || ''), !r.ok);
        },
        exportLists: function () { this.result(call('Setting', 'ExportTaskLists', [], '')); },
        importLists: function () { this.result(call('Setting', 'ImportTaskLists', [], '')); }
    };

    Z.StoreUi = StoreUi;
})(window.ZantUi);
