/* The task lists, second part: the selection of the list shown (rows, the page's
 * check box, the bar that offers the whole list) and the keyboard in the grid. */
(function (Z) {
    'use strict';
    var $id = Z.$id, el = Z.el, setAttr = Z.setAttr, Lists = Z.Lists;

    Object.assign(Lists, {
        paintSelection: function () {
            if (!this.name) return;
            var sel = this.cfg().sel, self = this;
            this.rows.forEach(function (r, n) {
                var on = sel.has(n);
                r.tr.classList.toggle('sel', on);
                r.tr.setAttribute('aria-selected', on ? 'true' : 'false');
                if (r.cells.check) r.cells.check.checked = on;
                r.tr.classList.toggle('cursor', n === self.cursor);
            });
            var active = this.cursor && this.rows.get(this.cursor);
            if (active) setAttr($id('table'), 'aria-activedescendant', active.tr.id);
            else $id('table').removeAttribute('aria-activedescendant');
            var page = $id('check-page');
            if (page) {
                var onPage = this.order.filter(function (n) { return sel.has(n); }).length;
                page.disabled = this.order.length === 0;
                page.checked = this.order.length > 0 && onPage === this.order.length;
                page.indeterminate = onPage > 0 && onPage < this.order.length;
            }
            this.renderSelbar();
            this.updateButtons();
        },
        renderSelbar: function () {
            var bar = $id('selbar'), cfg = this.cfg(), sel = cfg.sel, v = cfg.view;
            bar.textContent = '';
            if (sel.isEmpty()) { bar.classList.add('hidden'); return; }
            bar.classList.remove('hidden');
            if (sel.all) {
                bar.appendChild(el('span', null, '已选择全部 ' + cfg.count + ' 项（包括其他页）'));
            } else {
                bar.appendChild(el('span', null, '已选择 ' + sel.count() + ' 项'));
                // "everything" is only offered without a filter: "*" means the whole list
                if (!v.filter && cfg.count > this.order.length && this.order.every(function (n) { return sel.has(n); })) {
                    var all = el('button', null, '选择全部 ' + cfg.count + ' 项'); all.type = 'button';
                    all.addEventListener('click', function () { sel.selectAll(); Lists.paintSelection(); });
                    bar.appendChild(all);
                }
            }
            var clear = el('button', null, '取消选择'); clear.type = 'button';
            clear.addEventListener('click', function () { sel.clear(); Lists.paintSelection(); });
            bar.appendChild(clear);
        },
        updateButtons: function () {
            if (!this.name) return;
            var sel = this.cfg().sel, count = sel.count(this.cfg().count), rows = this.cfg().count > 0;
            Array.prototype.forEach.call(document.querySelectorAll('#toolbar [data-needs]'), function (b) {
                var need = b.getAttribute('data-needs');
                b.disabled = need === 'sel' ? count === 0 : need === 'one' ? count === 0 : !rows;
            });
        },
        checkPage: function (on) {
            this.cfg().sel.setPage(this.order, on);
            this.paintSelection();
        },
        rowClick: function (ev) {
            var tr = ev.target.closest('tr.row');
            if (!tr || ev.target.closest('.acts')) return;
            var n = tr.getAttribute('data-n'), sel = this.cfg().sel;
            if (ev.target.type === 'checkbox') sel.toggle(n, this.order);
            else sel.click(n, { ctrl: ev.ctrlKey || ev.metaKey, shift: ev.shiftKey }, this.order);
            this.cursor = n;
            this.paintSelection();
            $id('table').focus({ preventScroll: true });
        },
        key: function (ev) {
            if (ev.target !== $id('table')) return;
            var sel = this.cfg().sel, order = this.order, i = order.indexOf(this.cursor);
            var k = ev.key;
            if (k === 'ArrowDown' || k === 'ArrowUp') {
                ev.preventDefault();
                if (!order.length) return;
                i = i < 0 ? 0 : Math.max(0, Math.min(order.length - 1, i + (k === 'ArrowDown' ? 1 : -1)));
                this.cursor = order[i];
                if (ev.shiftKey) sel.click(this.cursor, { shift: true }, order);
                else if (!ev.ctrlKey) sel.click(this.cursor, {}, order);
                this.paintSelection();
                this.rows.get(this.cursor).tr.scrollIntoView({ block: 'nearest' });
            } else if (k === ' ') {
                ev.preventDefault();
                if (this.cursor) { sel.toggle(this.cursor, order); this.paintSelection(); }
            } else if ((k === 'a' || k === 'A') && (ev.ctrlKey || ev.metaKey)) {
                ev.preventDefault();
                if (this.cfg().view.filter) sel.setPage(order, true); else sel.selectAll();
                this.paintSelection();
            } else if (k === 'Delete') {
                ev.preventDefault();
                if (!sel.isEmpty()) this.act('delete');
            } else if (k === 'Enter') {
                ev.preventDefault();
                var nums = sel.isEmpty() ? (this.cursor ? [this.cursor] : []) : null;
                this.enter(nums);
            } else if (k === 'Escape') {
                if (!sel.isEmpty()) { ev.preventDefault(); sel.clear(); this.paintSelection(); }
            } else if (k === 'Home' || k === 'End') {
                ev.preventDefault();
                if (!order.length) return;
                this.cursor = order[k === 'Home' ? 0 : order.length - 1];
                sel.click(this.cursor, {}, order);
                this.paintSelection();
                this.rows.get(this.cursor).tr.scrollIntoView({ block: 'nearest' });
            }
        },
        enter: function (numbers) {
            var what = this.cfg().enter;
            if (!what) return;
            if (numbers && numbers.length) {
                var sel = this.cfg().sel;
                sel.click(numbers[0], {}, this.order);
                this.paintSelection();
            }
            this.act(what);
        },
        firstSelected: function () {
            var sel = this.cfg().sel;
            if (sel.all) return this.order[0] || null;
            var nums = sel.numbers();
            for (var i = 0; i < this.order.length; i++) if (nums.indexOf(this.order[i]) >= 0) return this.order[i];
            return nums[0] || null;
        }
    });
})(window.ZantUi);
