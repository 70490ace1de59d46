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
    'theme', 'is_always_on_top', 'activity_name', 'scene_identifier',
    'internal_toggle_maximize', 'show', 'hide', 'close', 'set_focus', 'minimize', 'maximize',
  ]);
  windowApi.monitorFromPoint = function (x, y) {
    return invoke('plugin:window|monitor_from_point', { x: x, y: y });
  };
  windowApi.setTitle = function (title, label) {
    return invoke('plugin:window|set_title', label === undefined ? { value: title } : { value: title, label: label });
  };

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

  const image = {
    new: function(rgba, width, height) {
      return invoke('plugin:image|new', {rgba: bytes(rgba), width: width, height: height});
    },
    fromBytes: function(data) { return invoke('plugin:image|from_bytes', {bytes: bytes(data)}); },
    fromPath: function(p) { return invoke('plugin:image|from_path', {path: p}); },
    rgba: function(rid) {
      return invoke('plugin:image|rgba', {rid: rid})
          .then(function(data) { return Uint8Array.from(data); });
    },
    size: function(rid) { return invoke('plugin:image|size', {rid: rid}); },
  };

  // Menus and items are [rid, kind] pairs; `action` hears the id of every item chosen in it.
  function menuCall(name) {
    return function(
        rid, args) { return invoke('plugin:menu|' + name, Object.assign({rid: rid}, args)); };
  }
  const menu = {
    new: function(kind, options, action) {
      const opts = Object.assign({}, options);
      if ('icon' in opts) opts.icon = imageArg(opts.icon);
      return invoke('plugin:menu|new', {kind: kind, options: opts, handler: handler(action)});
    },
    createDefault: function() { return invoke('plugin:menu|create_default'); },
    append: function(rid, items) { return menuCall('append')(rid, {items: items}); },
    prepend: function(rid, items) { return menuCall('prepend')(rid, {items: items}); },
    insert: function(
        rid, items,
        position) { return menuCall('insert')(rid, {items: items, position: position}); },
    remove: function(rid, item) { return menuCall('remove')(rid, {item: item}); },
    removeAt: function(rid, position) { return menuCall('remove_at')(rid, {position: position}); },
    items: function(rid) { return menuCall('items')(rid, {}); },
    get: function(rid, id) { return menuCall('get')(rid, {id: id}); },
    popup: function(rid, at, windowLabel) {
      return menuCall('popup')(rid, {at: at === undefined ? null : at, window: windowLabel});
    },
    setAsAppMenu: function(rid) { return menuCall('set_as_app_menu')(rid, {}); },
    setAsWindowMenu: function(
        rid, windowLabel) { return menuCall('set_as_window_menu')(rid, {window: windowLabel}); },
    setAsWindowsMenuForNSApp: function(
        rid) { return menuCall('set_as_windows_menu_for_nsapp')(rid, {}); },
    setAsHelpMenuForNSApp: function(
        rid) { return menuCall('set_as_help_menu_for_nsapp')(rid, {}); },
    text: function(rid) { return menuCall('text')(rid, {}); },
    setText: function(rid, text) { return menuCall('set_text')(rid, {text: text}); },
    isEnabled: function(rid) { return menuCall('is_enabled')(rid, {}); },
    setEnabled: function(rid, enabled) { return menuCall('set_enabled')(rid, {enabled: enabled}); },
    setAccelerator: function(rid, accelerator) {
      return menuCall('set_accelerator')(
          rid, {accelerator: accelerator === undefined ? null : accelerator});
    },
    isChecked: function(rid) { return menuCall('is_checked')(rid, {}); },
    setChecked: function(rid, checked) { return menuCall('set_checked')(rid, {checked: checked}); },
    setIcon: function(rid, icon) { return menuCall('set_icon')(rid, {icon: imageArg(icon)}); },
  };

  // `action` hears every click on the item: {type, id, button, buttonState}.
  function trayCall(name) {
    return function(
        rid, args) { return invoke('plugin:tray|' + name, Object.assign({rid: rid}, args)); };
  }
  const tray = {
    new: function(options, action) {
      const opts = Object.assign({}, options);
      if ('icon' in opts) opts.icon = imageArg(opts.icon);
      return invoke('plugin:tray|new', {options: opts, handler: handler(action)});
    },
    getById: function(id) { return invoke('plugin:tray|get_by_id', {id: id}); },
    removeById: function(id) { return invoke('plugin:tray|remove_by_id', {id: id}); },
    setIcon: function(rid, icon) { return trayCall('set_icon')(rid, {icon: imageArg(icon)}); },
    setMenu: function(rid, menuRid) {
      return trayCall('set_menu')(rid, {menu: menuRid === undefined ? null : menuRid});
    },
    setTooltip: function(rid, tooltip) { return trayCall('set_tooltip')(rid, {tooltip: tooltip}); },
    setTitle: function(rid, title) { return trayCall('set_title')(rid, {title: title}); },
    setVisible: function(rid, visible) { return trayCall('set_visible')(rid, {visible: visible}); },
    setTempDirPath: function(rid, p) { return trayCall('set_temp_dir_path')(rid, {path: p}); },
    setIconAsTemplate: function(
        rid,
        asTemplate) { return trayCall('set_icon_as_template')(rid, {asTemplate: asTemplate}); },
    setIconWithAsTemplate: function(rid, icon, asTemplate) {
      return trayCall('set_icon_with_as_template')(
          rid, {icon: imageArg(icon), asTemplate: asTemplate});
    },
    setShowMenuOnLeftClick: function(
        rid, onLeft) { return trayCall('set_show_menu_on_left_click')(rid, {onLeft: onLeft}); },
  };

  const core = {
    invoke: invoke,
    Channel: Channel,
    app: app,
    event: event,
    path: path,
    window: windowApi,
    webview: labelled(
        'webview',
        [
          'get_all_webviews',
          'webview_position',
          'webview_size',
          'internal_toggle_devtools',
        ]),
    resources: {close: function(rid) { return invoke('plugin:resources|close', {rid: rid}); }},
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
})();
