// Loads the inspector page's logic module as the browser does, as an ES module. The page's folder
// has no package.json (everything in it is built into the program), so node would take the .js
// file for CommonJS; importing its text as a module sidesteps that.
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

export const uiDir = fileURLToPath(new URL('../../../internal/inspector/ui/', import.meta.url));

export async function loadLogic() {
  const src = await readFile(new URL('logic.js', `file://${uiDir}`), 'utf8');
  return import(`data:text/javascript;base64,${Buffer.from(src).toString('base64')}`);
}
