// Key 9: the machines of the installation; choosing one gives this station a new panel on it.
// Every station chooses for itself. Service users find the connection diagnostics here.
import { el } from './words.js';

export class MachineScreen {
  constructor(screens) { this.s = screens; }

  mount(root) {
    const t = this.s.t;
    this.root = root;
    const list = el('div', { class: 'machine-list' });
    this.s.machines.forEach((bez, i) => {
      const n = i + 1, current = n === this.s.machine;
      list.append(el('button', {
        type: 'button', class: `machine${current ? ' current' : ''}`, 'data-machine': bez, 'aria-pressed': current ? 'true' : 'false',
        onclick: () => { if (!current) this.s.send({ t: 'machine', n }); this.s.close(); },
      }, el('img', { alt: '', src: `/pic/${encodeURIComponent(`Standard\\Machinesymbol_${bez}_1280.gif`)}` }),
      el('span', { class: 'bez', text: bez }), el('span', { class: 'sub', text: current ? t('current') : t('switchTo') })));
    });
    const toolbar = el('div', { class: 'toolbar' }, el('h2', { text: t('machines') }));
    if (this.s.session.service)
      toolbar.append(el('button', { type: 'button', class: 'open-connections machine-screen-tools', text: t('connections'),
        onclick: () => this.s.open('connections') }));
    root.append(toolbar, list);
  }

  relabel() { this.root.replaceChildren(); this.mount(this.root); }
}
