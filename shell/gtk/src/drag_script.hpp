// The shell's own page script for window-drag regions in frameless windows. Pure data.
#pragma once

namespace norvel::shell::gtk::detail {

// A primary-button press inside an element marked data-app-region="drag" (and not inside a
// "no-drag" one, nor on a control or link on the way up) asks the shell to start a window move.
inline constexpr const char* drag_script = R"JS((function () {
  'use strict';
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvelShellDrag;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var controls = 'button,input,select,textarea,a[href],label,[contenteditable=""],[contenteditable="true"]';
  function inDragRegion(target) {
    for (var n = target instanceof Element ? target : target && target.parentElement; n; n = n.parentElement) {
      var region = n.getAttribute('data-app-region');
      if (region === 'no-drag') return false;
      if (n.matches(controls)) return false;
      if (region === 'drag') return true;
    }
    return false;
  }
  window.addEventListener('mousedown', function (e) {
    if (!e.isTrusted || e.button !== 0 || e.detail > 1) return;
    if (inDragRegion(e.target)) { e.preventDefault(); post('drag'); }
  }, true);
})();)JS";

}  // namespace norvel::shell::gtk::detail
