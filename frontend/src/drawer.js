// The AI drawer. Start-up closes it and forgets the page's copy of the conversation; until the drawer is built
// there is nothing open to close, and "✦ Ask AI" has no drawer to open.
export function closeDrawer() {}

export function openDrawer() {}
