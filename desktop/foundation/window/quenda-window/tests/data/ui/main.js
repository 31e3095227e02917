// The test page: tells the test what the bridge gave it through window.ipc (as
// {"test": name, "data": value}), and runs the scripts the test sends it as core events.
(function () {
  const q = window.quenda;
  const post = (test, data) => window.ipc.postMessage(JSON.stringify({ test, data }));

  post('ready', {
    platform: q.platform,
    arch: q.arch,
    root: q.root,
    version: q.version,
    scope: q.executionScope,
    ipcReady: q.isIPCReady(),
  });

  function onMessage(message) {
    if (message && typeof message.run === 'string') {
      let result;
      try {
        result = eval(message.run);
      } catch (e) {
        result = 'throw:' + e.message;
      }
      post('ran', result === undefined ? null : result);
      return;
    }
    post('message', message);
  }

  // The test's first three events wait in the bridge's queue until this listener comes.
  const waiting = setInterval(() => {
    if (q.ipc.queue.length < 3) return;
    clearInterval(waiting);
    post('queued', q.ipc.queue.length);
    q.ipc.addMessageListener(onMessage);
  }, 5);

  const fileDragDrop = q.fileDragDrop;
  const onDragEnter = fileDragDrop.onDragEnter.bind(fileDragDrop);
  const onDrop = fileDragDrop.onDrop.bind(fileDragDrop);
  const onDragOver = fileDragDrop.onDragOver.bind(fileDragDrop);
  fileDragDrop.onDragOver = (x, y) => {
    post('over', { x, y });
    onDragOver(x, y);
  };
  fileDragDrop.onDragEnter = (x, y, files) => {
    post('dragenter', { x, y, files });
    onDragEnter(x, y, files);
  };
  fileDragDrop.onDrop = (x, y, files) => {
    post('drop', { x, y, files });
    onDrop(x, y, files);
  };
})();
