// The loading overlay: the page's background in its light or dark colour from the first frame,
// until the main module has had time to start (index.html removes it 2 s after requesting it).
(function () {
  var dark = localStorage.getItem('dark') === 'true';
  var style = document.createElement('style');
  style.className = 'pageBeforeLoadedStyle';
  style.textContent = '.pageBeforeLoaded{background-color:' + (dark ? '#272828' : '#ebeef1') + ';}';
  document.head.appendChild(style);
  document.body.classList.add('pageBeforeLoaded');
  window.unmountedPageBeforeLoaded = function () {
    document.body.classList.remove('pageBeforeLoaded');
    if (style.parentNode) style.parentNode.removeChild(style);
  };
})();
