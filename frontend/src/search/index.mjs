// The page's search: one index per open vault, built from search_documents and dropped on lock.
import { Search } from './search.mjs';

const instance = new Search();

// Builds the index from the documents unless their id set is that of the last build; returns whether it built.
export const build = (documents) => instance.build(documents);
// {ids, snippets: Map id -> {text, marks: [[start, end], ...]}, elapsedMs} for a query.
export const search = (query) => instance.search(query);
// The excerpts [{name, text}] to send with a question to the assistant.
export const excerpts = (question) => instance.excerpts(question);
// Drops the index, the id key and the per-id entries.
export const reset = () => instance.reset();

export { Search };
