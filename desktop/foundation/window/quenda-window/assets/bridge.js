// The page's side of the native bridge: window.quenda. Runs before the page's own scripts in
// the top frame of every window; the native side fills the six constants below when it
// builds the window.
(function () {
  'use strict';

  const QUENDA_PLATFORM = "###PLATFORM###";
  const QUENDA_ARCH = "###ARCH###";
  const QUENDA_EXECUTION_SCOPE = "###EXECUTION_SCOPE###";
  const QUENDA_ROOT = "###ROOT###";
  const QUENDA_VERSION = "###VERSION###";
  const QUENDA_INITIAL_THEME = "###INITIAL_THEME###";

  const LOW_REFRESH_INTERVAL = 50;
  const HIGH_REFRESH_INTERVAL = 8;
  const FAST_REFRESH_WINDOW = 100;
  const RESOURCE_ORIGIN = 'quenda://resource';

  function isIPCReady() {
    return !!(window.ipc && typeof window.ipc.postMessage === 'function');
  }

  function post(message) {
    if (isIPCReady()) window.ipc.postMessage(JSON.stringify(message));
  }

  class QuendaIPCManager {
    constructor() {
      this.listeners = [];
      this.queue = [];
    }
    forward(message) {
      if (this.listeners.length === 0) {
        this.queue.push(message);
        return;
      }
      for (const listener of this.listeners.slice()) listener(message);
    }
    addMessageListener(callback) {
      if (this.queue.length > 0) {
        console.log('Quenda IPC RPC: sending queued incoming messages to listeners');
        const queued = this.queue;
        this.queue = [];
        for (const message of queued) callback(message);
      }
      this.listeners.push(callback);
    }
    removeMessageListener(callback) {
      const index = this.listeners.indexOf(callback);
      if (index >= 0) this.listeners.splice(index, 1);
    }
    send(message) {
      post({ type: 'ipc', message });
    }
  }

  class QuendaControlManager {
    send(message) {
      post({ type: 'control', message });
    }
  }

  function sameViews(a, b) {
    if (a.width !== b.width || a.height !== b.height || a.updates.length !== b.updates.length) return false;
    return a.updates.every((view, i) => {
      const other = b.updates[i];
      return view.channel === other.channel && view.xRatio === other.xRatio && view.yRatio === other.yRatio &&
        view.widthRatio === other.widthRatio && view.heightRatio === other.heightRatio &&
        view.mirrored === other.mirrored && view.sizing_mode === other.sizing_mode;
    });
  }

  class QuendaViewManager {
    constructor(control) {
      this.control = control;
      this.views = new Map();
      this.timer = null;
      this.interval = 0;
      this.lastSent = null;
      this.lastChange = 0;
      this.onResize = () => this.tick();
    }
    register(channel, element, options) {
      const opts = options || {};
      this.views.set(channel, {
        element,
        mirrored: !!opts.mirrored,
        sizingMode: opts.sizingMode === 'fill' ? 'fill' : 'contain',
      });
      if (this.timer === null) {
        this.lastSent = null;
        this.start(LOW_REFRESH_INTERVAL);
        window.addEventListener('resize', this.onResize);
      }
    }
    unregister(channel) {
      this.views.delete(channel);
    }
    start(interval) {
      if (this.timer !== null) clearInterval(this.timer);
      this.interval = interval;
      this.timer = setInterval(() => this.tick(), interval);
    }
    stop() {
      if (this.timer !== null) clearInterval(this.timer);
      this.timer = null;
      window.removeEventListener('resize', this.onResize);
    }
    tick() {
      if (this.timer === null) return;
      const width = window.innerWidth;
      const height = window.innerHeight;
      const updates = [];
      for (const [channel, view] of this.views) {
        const rect = view.element.getBoundingClientRect();
        updates.push({
          channel,
          xRatio: rect.left / width,
          yRatio: rect.top / height,
          widthRatio: rect.width / width,
          heightRatio: rect.height / height,
          mirrored: view.mirrored,
          sizing_mode: view.sizingMode,
        });
      }
      const state = { width, height, updates };
      const now = Date.now();
      if (this.lastSent === null || !sameViews(this.lastSent, state)) {
        this.control.send({ type: 'update-framebuffer-views', updates });
        this.lastSent = state;
        this.lastChange = now;
      }
      if (this.views.size === 0) {
        this.stop();
        return;
      }
      const recent = now - this.lastChange < FAST_REFRESH_WINDOW;
      if (recent && this.interval === LOW_REFRESH_INTERVAL) this.start(HIGH_REFRESH_INTERVAL);
      else if (!recent && this.interval === HIGH_REFRESH_INTERVAL) this.start(LOW_REFRESH_INTERVAL);
    }
  }

  class QuendaDragManager {
    constructor(control) {
      this.control = control;
      this.onMouseDown = (event) => {
        if (event.button !== 0) return;
        if (event.detail === 1) this.control.send({ type: 'start-dragging' });
        else if (event.detail === 2) this.control.send({ type: 'toggle-maximize' });
        else return;
        event.preventDefault();
        event.stopPropagation();
      };
      // The system's move loop ends the drag by itself.
      this.onMouseUp = () => {};
    }
    register(element) {
      element.addEventListener('mousedown', this.onMouseDown);
      element.addEventListener('mouseup', this.onMouseUp);
    }
    unregister(element) {
      element.removeEventListener('mousedown', this.onMouseDown);
      element.removeEventListener('mouseup', this.onMouseUp);
    }
  }

  class QuendaResourceManager {
    getUrl(tag, parts, params) {
      if (!tag) throw new Error('Tag is required');
      const list = parts === undefined || parts === null ? [] : Array.isArray(parts) ? parts : [parts];
      const path = list.map((part) => encodeURIComponent(part)).join('/');
      const query = params ? new URLSearchParams(params).toString() : '';
      return RESOURCE_ORIGIN + '/' + tag + '/' + path + '?' + query;
    }
  }

  class QuendaShortcutManager {
    constructor(control) {
      this.control = control;
      this.onKeyUp = (event) => {
        if (!event.ctrlKey && !event.shiftKey && !event.metaKey && !event.altKey) return;
        this.control.send({
          type: 'shortcut',
          ctrl: event.ctrlKey,
          shift: event.shiftKey,
          meta: event.metaKey,
          alt: event.altKey,
          code: event.code,
        });
        event.preventDefault();
        event.stopPropagation();
      };
    }
    register() {
      window.addEventListener('keyup', this.onKeyUp);
    }
    unregister() {
      window.removeEventListener('keyup', this.onKeyUp);
    }
  }

  class QuendaWindowManager {
    constructor(control) {
      this.control = control;
      this.container = null;
      this.observer = null;
    }
    registerFitContainer(element, options) {
      if (this.container !== null) this.unregisterFitContainer(this.container);
      const opts = options || {};
      const maxWidth = opts.maxWidth || 500;
      const maxHeight = opts.maxHeight || 800;
      this.container = element;
      this.observer = new ResizeObserver((entries) => {
        for (const entry of entries) {
          const width = entry.contentRect.width;
          const height = entry.contentRect.height;
          console.log('QuendaWindowManager: fit container resized', width, height);
          const fitWidth = Math.min(width, maxWidth);
          const fitHeight = Math.min(height, maxHeight);
          if (fitWidth > 20 && fitHeight > 20) this.setSize(fitWidth, fitHeight + 1);
        }
      });
      this.observer.observe(element);
    }
    unregisterFitContainer(element) {
      if (this.observer !== null && (element === undefined || element === this.container)) {
        this.observer.disconnect();
        this.observer = null;
        this.container = null;
      }
    }
    setMinSize(width, height) {
      this.control.send({ type: 'set-min-size', width: Math.round(width), height: Math.round(height) });
    }
    setSize(width, height) {
      this.control.send({ type: 'set-size', width: Math.round(width), height: Math.round(height) });
    }
  }

  class QuendaFullscreenManager {
    constructor() {
      this.fullscreen = false;
      this.listeners = [];
    }
    updateFullscreenStatus(isFullscreen) {
      if (isFullscreen === this.fullscreen) return;
      this.fullscreen = isFullscreen;
      for (const listener of this.listeners.slice()) listener(isFullscreen);
    }
    isFullscreen() {
      return this.fullscreen;
    }
    addListener(callback) {
      this.listeners.push(callback);
    }
    removeListener(callback) {
      const index = this.listeners.indexOf(callback);
      if (index >= 0) this.listeners.splice(index, 1);
    }
  }

  class QuendaFileDragDropManager {
    constructor() {
      this.elements = [];
      this.callbacks = [];
      this.activeFiles = null;
      this.lastActive = null;
    }
    register(element, callback) {
      this.elements.push(element);
      this.callbacks.push(callback);
    }
    unregister(element) {
      const index = this.elements.indexOf(element);
      if (index < 0) return;
      this.elements.splice(index, 1);
      this.callbacks.splice(index, 1);
      if (this.lastActive === element) this.lastActive = null;
    }
    onDragEnter(x, y, files) {
      this.activeFiles = files;
      this.notify('dragenter', x, y, files);
    }
    onDragOver(x, y) {
      this.notify('dragover', x, y, this.activeFiles);
    }
    onDragLeave() {
      this.activeFiles = null;
      this.notify('dragleave', 0, 0, this.activeFiles);
    }
    onDrop(x, y, files) {
      this.notify('drop', x, y, files);
      this.activeFiles = null;
    }
    call(element, type, files) {
      const index = this.elements.indexOf(element);
      if (index >= 0) this.callbacks[index](type, files);
    }
    elementAt(x, y) {
      const px = x * window.innerWidth;
      const py = y * window.innerHeight;
      for (const element of this.elements) {
        const rect = element.getBoundingClientRect();
        if (px >= rect.left && px <= rect.right && py >= rect.top && py <= rect.bottom) return element;
      }
      return null;
    }
    notify(type, x, y, files) {
      if (type === 'dragleave') {
        if (this.lastActive !== null) this.call(this.lastActive, 'dragleave', files);
        this.lastActive = null;
        return;
      }
      const active = this.elementAt(x, y);
      if (active !== this.lastActive) {
        if (this.lastActive !== null) this.call(this.lastActive, 'dragleave', files);
        if (active !== null) this.call(active, 'dragenter', files);
        this.lastActive = active;
      }
      if (type === 'dragover') {
        if (active !== null) this.call(active, 'dragover', files);
      } else if (type === 'drop') {
        if (active !== null) {
          this.call(active, 'drop', files);
          this.call(active, 'dragleave', files);
        }
        this.lastActive = null;
      }
    }
  }

  class Quenda {
    constructor() {
      this.ipc = new QuendaIPCManager();
      this.control = new QuendaControlManager();
      this.view = new QuendaViewManager(this.control);
      this.drag = new QuendaDragManager(this.control);
      this.resource = new QuendaResourceManager();
      this.shortcut = new QuendaShortcutManager(this.control);
      this.window = new QuendaWindowManager(this.control);
      this.fullscreen = new QuendaFullscreenManager();
      this.fileDragDrop = new QuendaFileDragDropManager();
      this.platform = QUENDA_PLATFORM;
      this.arch = QUENDA_ARCH;
      this.root = QUENDA_ROOT;
      this.executionScope = QUENDA_EXECUTION_SCOPE;
      this.version = QUENDA_VERSION;
      this.initialTheme = QUENDA_INITIAL_THEME;
    }
    isIPCReady() {
      return isIPCReady();
    }
  }

  window.quenda = new Quenda();
})();
