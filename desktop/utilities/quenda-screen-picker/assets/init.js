window.WINDOW_ID = parseInt("###WINDOW_ID###");
window.UNIT_MODE = "###UNIT_MODE###";
class ScreenPickerStateManager {
  constructor() {
    this.listeners = [];
    this.queued = [];
  }
  addStateListener(listener) {
    this.listeners.push(listener);
    if (this.queued.length > 0) {
      const queued = this.queued;
      this.queued = [];
      for (const state of queued) listener(state);
    }
  }
  removeStateListener(listener) {
    this.listeners = this.listeners.filter((l) => l !== listener);
  }
  updateState(text) {
    const state = JSON.parse(text);
    if (this.listeners.length > 0) {
      for (const listener of this.listeners.slice()) listener(state);
    } else {
      this.queued.push(state);
    }
  }
}
window.stateManager = new ScreenPickerStateManager();
window.sendEvent = (event) => window.ipc.postMessage(JSON.stringify(event));
