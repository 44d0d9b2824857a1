// The page's entry module.
import { start } from './app.js';

start();
