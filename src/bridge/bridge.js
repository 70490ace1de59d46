// The page side of the shell's bridge. Runs in every page before the page's own scripts and
// defines one global object, `corvanta`, with the namespaces core, dialog, process, shell and
// updater. Every call becomes one message {"key", "args"} to the shell, which decides whether
// the page may use it; a refusal or failure rejects the returned promise with its plain text.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'corvanta')) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.corvanta;
  const CHANNEL_FETCH = '__corvanta_channel_fetch';
  const CHANNEL_PREFIX = '__CHANNEL__:';

  function errorText(error) {
    return error && typeof error.message === 'string' ? error.message : String(error);
  }

  // Arguments cross as JSON: channels become their reference, functions are dropped.
  function invoke(key, args) {
    if (!port) return Promise.reject('the bridge is not available in this page');
    let message;
    try {
      message = { key: key, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) };
      return Promise.resolve(port.postMessage(message)).catch(function (error) {
        throw errorText(error);
      });
    } catch (error) {
      return Promise.reject(errorText(error));
    }
  }

  // A stream of messages from the shell. Each one reaches `onmessage` in the order sent; the
  // channel keeps one fetch open with the shell until the shell ends the stream.
  let nextChannelId = 1;
  class Channel {
    constructor(onmessage) {
      Object.defineProperty(this, 'id', { value: nextChannelId++, enumerable: true });
      this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
      this.closed = false;
      this._read();
    }
    async _read() {
      while (!this.closed) {
        let batch;
        try {
          batch = await invoke(CHANNEL_FETCH, { id: this.id });
        } catch (error) {
          this.closed = true;
          return;
        }
        for (const message of batch.messages) {
          try {
            this.onmessage(message);
          } catch (error) {
            setTimeout(function () { throw error; });
          }
        }
        if (batch.closed) this.closed = true;
      }
    }
    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
  }

  function call(prefix, name) {
    return function (args) { return invoke('plugin:' + prefix + '|' + name, args); };
  }
  function camel(name) {
    return name.replace(/_([a-z])/g, function (_, letter) { return letter.toUpperCase(); });
  }
  // Operations about one window or web view take its label; the page's own is the default.
  function labelled(prefix, names) {
    const out = {};
    for (const name of names) {
      out[camel(name.replace(/^(internal_|webview_)/, ''))] = function (label) {
        return invoke('plugin:' + prefix + '|' + name, label === undefined ? {} : { label: label });
      };
    }
    return out;
  }

  const app = {
    version: call('app', 'version'),
    name: call('app', 'name'),
    identifier: call('app', 'identifier'),
    bundleType: call('app', 'bundle_type'),
    runtimeVersion: call('app', 'runtime_version'),
    supportsMultipleWindows: call('app', 'supports_multiple_windows'),
    onEvent: function (event, handler) {
      const channel = new Channel(function (message) { handler(message.payload); });
      return invoke('plugin:app|register_listener', { event: event, handler: channel })
        .then(function (id) {
          return function () { return invoke('plugin:app|remove_listener', { event: event, id: id }); };
        });
    },
  };

  const event = {
    listen: function (name, handler, options) {
      const channel = new Channel(function (message) { handler(message); });
      const target = options && options.target !== undefined ? options.target : null;
      return invoke('plugin:event|listen', { event: name, target: target, handler: channel })
        .then(function (id) {
          return function () {
            return invoke('plugin:event|unlisten', { event: name, eventId: id });
          };
        });
    },
    emit: function (name, payload) {
      return invoke('plugin:event|emit', { event: name, payload: payload });
    },
    emitTo: function (target, name, payload) {
      return invoke('plugin:event|emit_to', { target: target, event: name, payload: payload });
    },
  };

  const path = {
    resolveDirectory: function (directory, sub) {
      return invoke('plugin:path|resolve_directory', { directory: directory, path: sub });
    },
    resolve: function () { return invoke('plugin:path|resolve', { paths: Array.from(arguments) }); },
    join: function () { return invoke('plugin:path|join', { paths: Array.from(arguments) }); },
    normalize: function (p) { return invoke('plugin:path|normalize', { path: p }); },
    dirname: function (p) { return invoke('plugin:path|dirname', { path: p }); },
    extname: function (p) { return invoke('plugin:path|extname', { path: p }); },
    basename: function (p, ext) { return invoke('plugin:path|basename', { path: p, ext: ext }); },
    isAbsolute: function (p) { return invoke('plugin:path|is_absolute', { path: p }); },
  };

  const windowApi = labelled('window', [
    'get_all_windows', 'scale_factor', 'inner_position', 'outer_position', 'inner_size',
    'outer_size', 'is_fullscreen', 'is_minimized', 'is_maximized', 'is_focused', 'is_decorated',
    'is_resizable', 'is_maximizable', 'is_minimizable', 'is_closable', 'is_visible', 'is_enabled',
    'title', 'current_monitor', 'primary_monitor', 'available_monitors', 'cursor_position',
    'theme', 'is_always_on_top', 'internal_toggle_maximize', 'show', 'hide', 'close',
    'set_focus', 'minimize', 'maximize',
  ]);
  windowApi.setTitle = function (title, label) {
    return invoke('plugin:window|set_title', label === undefined ? { value: title } : { value: title, label: label });
  };

  const core = {
    invoke: invoke,
    Channel: Channel,
    app: app,
    event: event,
    path: path,
    window: windowApi,
    webview: labelled('webview', [
      'get_all_webviews', 'webview_position', 'webview_size', 'internal_toggle_devtools',
    ]),
    resources: { close: function (rid) { return invoke('plugin:resources|close', { rid: rid }); } },
    image: { new: call('image', 'new'), size: call('image', 'size'), rgba: call('image', 'rgba') },
    menu: { new: call('menu', 'new') },
    tray: { new: call('tray', 'new') },
  };

  const dialog = {
    message: function (message, options) {
      return invoke('plugin:dialog|message', Object.assign({}, options, { message: message }));
    },
    ask: function (message, options) {
      return invoke('plugin:dialog|message',
                    Object.assign({ buttons: 'YesNo' }, options, { message: message }));
    },
    confirm: function (message, options) {
      return invoke('plugin:dialog|message',
                    Object.assign({ buttons: 'OkCancel' }, options, { message: message }));
    },
    open: function (options) { return invoke('plugin:dialog|open', { options: options || {} }); },
    save: function (options) { return invoke('plugin:dialog|save', { options: options || {} }); },
  };

  const process = {
    exit: function (code) { return invoke('plugin:process|exit', { code: code === undefined ? 0 : code }); },
    relaunch: function () { return invoke('plugin:process|restart'); },
  };

  const shell = {
    open: function (address, openWith) {
      return invoke('plugin:shell|open', { path: address, with: openWith });
    },
  };

  const updater = {
    check: function (options) { return invoke('plugin:updater|check', options || {}); },
    download: function (args) { return invoke('plugin:updater|download', args || {}); },
    install: function (args) { return invoke('plugin:updater|install', args || {}); },
    downloadAndInstall: function (args) {
      return invoke('plugin:updater|download_and_install', args || {});
    },
  };

  function freeze(object) {
    for (const value of Object.values(object)) {
      if (value && typeof value === 'object') freeze(value);
    }
    return Object.freeze(object);
  }

  Object.defineProperty(window, 'corvanta', {
    value: freeze({ invoke: invoke, core: core, dialog: dialog, process: process, shell: shell,
                    updater: updater }),
    enumerable: true,
  });

  // Links that would open a new browsing context outside the shell become requests to the
  // opening service instead; the page's own navigation never happens. Capturing, so a page
  // handler that stops propagation cannot skip it.
  const EXTERNAL = /^(https?:\/\/|mailto:|tel:)/;
  function onClick(event) {
    const start = event.target instanceof Element ? event.target
                  : event.target && event.target.parentElement;
    const link = start && start.closest('a');
    if (!link || typeof link.href !== 'string') return;
    if (link.target !== '_blank' || !EXTERNAL.test(link.href)) return;
    event.preventDefault();
    invoke('plugin:shell|open', { path: link.href }).catch(function () {});
  }
  function installClickHandler() {
    document.addEventListener('click', onClick, true);
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', installClickHandler);
  } else {
    installClickHandler();
  }
})();
