// The page side of the shell's bridge. Runs in every page before the page's own scripts and
// defines one global object, `corvanta`, with the namespaces core (app, event, path, window,
// webview, resources, image, menu, tray), dialog, process, shell and updater. Every call becomes
// one message {"key", "args"} to the shell, which decides whether the page may use it; a refusal
// or failure rejects the returned promise with its plain text.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'corvanta')) return;
  // Only the top frame speaks for the page; a child frame gets no bridge.
  if (window !== window.top) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.corvanta;
  // Taken before any script of the page runs, so a page cannot listen in on later calls. The
  // port is the shell's; which frame and document a message comes from is known there.
  const post = port && port.postMessage.bind(port);
  const CHANNEL_FETCH = '__corvanta_channel_fetch';
  const CHANNEL_PREFIX = '__CHANNEL__:';

  function errorText(error) {
    return error && typeof error.message === 'string' ? error.message : String(error);
  }

  // Arguments cross as JSON: channels become their reference, functions are dropped.
  function invoke(key, args) {
    if (!post) return Promise.reject('the bridge is not available in this page');
    let message;
    try {
      message = { key: key, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) };
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return post(message).catch(function (error) {
      throw errorText(error);
    });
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

  // The plain helpers, which the build writes here from the operation tables: each passes its
  // parameters as the arguments of the same names, leaving out those not given.
  // Generated from src/bridge/permissions:
  const PLAIN_CALLS = {
    "core.app": {
      bundleType: ["plugin:app|bundle_type",[]],
      identifier: ["plugin:app|identifier",[]],
      name: ["plugin:app|name",[]],
      runtimeVersion: ["plugin:app|runtime_version",[]],
      supportsMultipleWindows: ["plugin:app|supports_multiple_windows",[]],
      version: ["plugin:app|version",[]],
    },
    "core.event": {
      emit: ["plugin:event|emit",["event","payload"]],
      emitTo: ["plugin:event|emit_to",["target","event","payload"]],
    },
    "core.image": {
      fromPath: ["plugin:image|from_path",["path"]],
      size: ["plugin:image|size",["rid"]],
    },
    "core.menu": {
      append: ["plugin:menu|append",["rid","items"]],
      createDefault: ["plugin:menu|create_default",[]],
      get: ["plugin:menu|get",["rid","id"]],
      insert: ["plugin:menu|insert",["rid","items","position"]],
      isChecked: ["plugin:menu|is_checked",["rid"]],
      isEnabled: ["plugin:menu|is_enabled",["rid"]],
      items: ["plugin:menu|items",["rid"]],
      popup: ["plugin:menu|popup",["rid","at","window"]],
      prepend: ["plugin:menu|prepend",["rid","items"]],
      remove: ["plugin:menu|remove",["rid","item"]],
      removeAt: ["plugin:menu|remove_at",["rid","position"]],
      setAccelerator: ["plugin:menu|set_accelerator",["rid","accelerator"]],
      setAsAppMenu: ["plugin:menu|set_as_app_menu",["rid"]],
      setAsHelpMenuForNSApp: ["plugin:menu|set_as_help_menu_for_nsapp",[]],
      setAsWindowMenu: ["plugin:menu|set_as_window_menu",["rid","window"]],
      setAsWindowsMenuForNSApp: ["plugin:menu|set_as_windows_menu_for_nsapp",[]],
      setChecked: ["plugin:menu|set_checked",["rid","checked"]],
      setEnabled: ["plugin:menu|set_enabled",["rid","enabled"]],
      setText: ["plugin:menu|set_text",["rid","text"]],
      text: ["plugin:menu|text",["rid"]],
    },
    "core.path": {
      basename: ["plugin:path|basename",["path","ext"]],
      dirname: ["plugin:path|dirname",["path"]],
      extname: ["plugin:path|extname",["path"]],
      isAbsolute: ["plugin:path|is_absolute",["path"]],
      normalize: ["plugin:path|normalize",["path"]],
      resolveDirectory: ["plugin:path|resolve_directory",["directory","path"]],
    },
    "core.resources": {
      close: ["plugin:resources|close",["rid"]],
    },
    "core.tray": {
      getById: ["plugin:tray|get_by_id",["id"]],
      removeById: ["plugin:tray|remove_by_id",["id"]],
      setIconAsTemplate: ["plugin:tray|set_icon_as_template",["rid","asTemplate"]],
      setMenu: ["plugin:tray|set_menu",["rid","menu"]],
      setShowMenuOnLeftClick: ["plugin:tray|set_show_menu_on_left_click",["rid","onLeft"]],
      setTempDirPath: ["plugin:tray|set_temp_dir_path",["rid","path"]],
      setTitle: ["plugin:tray|set_title",["rid","title"]],
      setTooltip: ["plugin:tray|set_tooltip",["rid","tooltip"]],
      setVisible: ["plugin:tray|set_visible",["rid","visible"]],
    },
    "core.webview": {
      getAllWebviews: ["plugin:webview|get_all_webviews",[]],
      position: ["plugin:webview|webview_position",["label"]],
      size: ["plugin:webview|webview_size",["label"]],
      toggleDevtools: ["plugin:webview|internal_toggle_devtools",[]],
    },
    "core.window": {
      activityName: ["plugin:window|activity_name",[]],
      availableMonitors: ["plugin:window|available_monitors",[]],
      currentMonitor: ["plugin:window|current_monitor",["label"]],
      cursorPosition: ["plugin:window|cursor_position",[]],
      getAllWindows: ["plugin:window|get_all_windows",[]],
      innerPosition: ["plugin:window|inner_position",["label"]],
      innerSize: ["plugin:window|inner_size",["label"]],
      isAlwaysOnTop: ["plugin:window|is_always_on_top",["label"]],
      isClosable: ["plugin:window|is_closable",["label"]],
      isDecorated: ["plugin:window|is_decorated",["label"]],
      isEnabled: ["plugin:window|is_enabled",["label"]],
      isFocused: ["plugin:window|is_focused",["label"]],
      isFullscreen: ["plugin:window|is_fullscreen",["label"]],
      isMaximizable: ["plugin:window|is_maximizable",["label"]],
      isMaximized: ["plugin:window|is_maximized",["label"]],
      isMinimizable: ["plugin:window|is_minimizable",["label"]],
      isMinimized: ["plugin:window|is_minimized",["label"]],
      isResizable: ["plugin:window|is_resizable",["label"]],
      isVisible: ["plugin:window|is_visible",["label"]],
      monitorFromPoint: ["plugin:window|monitor_from_point",["x","y"]],
      outerPosition: ["plugin:window|outer_position",["label"]],
      outerSize: ["plugin:window|outer_size",["label"]],
      primaryMonitor: ["plugin:window|primary_monitor",[]],
      scaleFactor: ["plugin:window|scale_factor",["label"]],
      sceneIdentifier: ["plugin:window|scene_identifier",[]],
      theme: ["plugin:window|theme",[]],
      title: ["plugin:window|title",["label"]],
      toggleMaximize: ["plugin:window|internal_toggle_maximize",["label"]],
    },
    "process": {
      exit: ["plugin:process|exit",["code"]],
      relaunch: ["plugin:process|restart",[]],
    },
  };
  // End of the generated helpers.
  function plain(script) {
    const out = {};
    const calls = PLAIN_CALLS[script] || {};
    for (const name of Object.keys(calls)) {
      const key = calls[name][0];
      const params = calls[name][1];
      out[name] = function () {
        const args = {};
        for (let i = 0; i < params.length; ++i) {
          if (arguments[i] !== undefined) args[params[i]] = arguments[i];
        }
        return invoke(key, args);
      };
    }
    return out;
  }

  // Operations about one window take its label; the page's own is the default. These keys are
  // declared but the shell answers none of them, so every page is refused them.
  function labelled(prefix, names) {
    const out = {};
    for (const name of names) {
      out[name.replace(/_([a-z])/g, function (_, letter) { return letter.toUpperCase(); })] =
        function (label) {
          return invoke('plugin:' + prefix + '|' + name, label === undefined ? {} : { label: label });
        };
    }
    return out;
  }

  const app = Object.assign(plain('core.app'), {
    onEvent: function (event, handler) {
      const channel = new Channel(function (message) { handler(message.payload); });
      return invoke('plugin:app|register_listener', { event: event, handler: channel })
        .then(function (id) {
          return function () { return invoke('plugin:app|remove_listener', { event: event, id: id }); };
        });
    },
  });

  const event = Object.assign(plain('core.event'), {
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
  });

  const path = Object.assign(plain('core.path'), {
    resolve: function () { return invoke('plugin:path|resolve', { paths: Array.from(arguments) }); },
    join: function () { return invoke('plugin:path|join', { paths: Array.from(arguments) }); },
  });

  const windowApi = Object.assign(
    plain('core.window'),
    labelled('window', ['show', 'hide', 'close', 'set_focus', 'minimize', 'maximize']), {
      setTitle: function (title, label) {
        return invoke('plugin:window|set_title',
                      label === undefined ? { value: title } : { value: title, label: label });
      },
    });

  // Bytes cross as arrays of numbers; typed arrays and buffers are converted.
  function bytes(value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) {
      return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return value;
  }
  // An image argument: a resource id, a path, encoded bytes or {rgba, width, height}.
  function imageArg(value) {
    if (value && typeof value === 'object' && !Array.isArray(value) && 'rgba' in value) {
      return {rgba: bytes(value.rgba), width: value.width, height: value.height};
    }
    return value === undefined ? null : bytes(value);
  }
  function handler(action) {
    return typeof action === 'function' ? new Channel(action) : undefined;
  }

  const image = Object.assign(plain('core.image'), {
    new: function(rgba, width, height) {
      return invoke('plugin:image|new', {rgba: bytes(rgba), width: width, height: height});
    },
    fromBytes: function(data) { return invoke('plugin:image|from_bytes', {bytes: bytes(data)}); },
    rgba: function(rid) {
      return invoke('plugin:image|rgba', {rid: rid})
          .then(function(data) { return Uint8Array.from(data); });
    },
  });

  // Menus and items are [rid, kind] pairs; `action` hears the id of every item chosen in it.
  const menu = Object.assign(plain('core.menu'), {
    new: function(kind, options, action) {
      const opts = Object.assign({}, options);
      if ('icon' in opts) opts.icon = imageArg(opts.icon);
      return invoke('plugin:menu|new', {kind: kind, options: opts, handler: handler(action)});
    },
    setIcon: function(rid, icon) {
      return invoke('plugin:menu|set_icon', {rid: rid, icon: imageArg(icon)});
    },
  });

  // `action` hears every click on the item: {type, id, button, buttonState}.
  const tray = Object.assign(plain('core.tray'), {
    new: function(options, action) {
      const opts = Object.assign({}, options);
      if ('icon' in opts) opts.icon = imageArg(opts.icon);
      return invoke('plugin:tray|new', {options: opts, handler: handler(action)});
    },
    setIcon: function(rid, icon) {
      return invoke('plugin:tray|set_icon', {rid: rid, icon: imageArg(icon)});
    },
    setIconWithAsTemplate: function(rid, icon, asTemplate) {
      return invoke('plugin:tray|set_icon_with_as_template',
                    {rid: rid, icon: imageArg(icon), asTemplate: asTemplate});
    },
  });

  const core = {
    invoke: invoke,
    Channel: Channel,
    app: app,
    event: event,
    path: path,
    window: windowApi,
    webview: plain('core.webview'),
    resources: plain('core.resources'),
    image: image,
    menu: menu,
    tray: tray,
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

  const process = plain('process');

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
})();
