/**
 * Provided by `App`: a function without arguments that shows the pairing view
 * over the main view (another account, or an expired one).
 */
export const START_MANUAL_PAIRING = 'startManualPairing'
