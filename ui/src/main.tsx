// The page's first script: it sends the first request (the stored language)
// and fetches the rest of the page at the same time, then draws the page once
// both are there. Should the language be slow to come, the page is drawn in
// English after a second and switches when it arrives.
import './index.css';
import './styles/global.css';
import { beginStartupLanguageRead } from './shell/startupLanguage';

const FIRST_DRAW_WAIT_MS = 1000;

const language = beginStartupLanguageRead();
const page = import('./page');
const root = document.getElementById('root');
if (root) {
  void page.then(({ drawPage }) => {
    let drawn = false;
    const draw = () => {
      if (drawn) return;
      drawn = true;
      drawPage(root);
    };
    void language.then(draw);
    setTimeout(draw, FIRST_DRAW_WAIT_MS);
  });
}
