// Lazy drawing: one IntersectionObserver per scrolling wall tells each cell whether it is in view.
type Watcher = (visible: boolean) => void;

const observers = new WeakMap<Element, { observer: IntersectionObserver; watchers: Map<Element, Watcher> }>();

export function observe(root: Element | null, el: Element, watcher: Watcher): () => void {
  if (typeof IntersectionObserver === 'undefined') {
    watcher(true);
    return () => {};
  }
  const key = root ?? document.documentElement;
  let entry = observers.get(key);
  if (!entry) {
    const watchers = new Map<Element, Watcher>();
    const observer = new IntersectionObserver(
      (records) => {
        for (const r of records) watchers.get(r.target)?.(r.isIntersecting);
      },
      { root, rootMargin: '0px' },
    );
    entry = { observer, watchers };
    observers.set(key, entry);
  }
  entry.watchers.set(el, watcher);
  entry.observer.observe(el);
  const e = entry;
  return () => {
    e.watchers.delete(el);
    e.observer.unobserve(el);
  };
}
