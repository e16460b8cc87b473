/** Starts the page again from its entry, as after the last account is signed out. */
export function reloadPage(): void {
  window.location.reload()
}
