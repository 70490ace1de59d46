// The port of one frame, defined by the shell's web-process extension before any script of the
// frame runs. `window.webkit.messageHandlers.corvanta.postMessage(message)` hands `message` to
// the extension, which sends it to the shell as JSON text; the promise settles with the shell's
// reply, and a refusal rejects it with an Error holding the shell's text.
//
// Evaluated to a function that takes the extension's native `send(message, resolve, reject)`.
(function (send) {
  'use strict';
  const PromiseType = Promise;
  const ErrorType = Error;
  const freeze = Object.freeze;
  const port = freeze({
    postMessage: function (message) {
      return new PromiseType(function (resolve, reject) {
        send(message, resolve, function (text) { reject(new ErrorType(text)); });
      });
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: freeze({ messageHandlers: freeze({ corvanta: port }) }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})
