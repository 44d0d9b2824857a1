// The page's entry. The build makes it and what it imports into the start-up script, which the page loads as a
// classic deferred script (tools/classic-entry.mjs).
import { start } from './app.js';

start();
