// One line of text for the user from whatever a command or a step rejected with.
export const FALLBACK_ERROR = 'Something went wrong. Please try again.';

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return FALLBACK_ERROR;
}
