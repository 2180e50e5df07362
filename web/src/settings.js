// Addresses of the maker's services that the local pages use, in one place.

// Release notes of the update page: {updateList: [{updateContent}]}.
export const UPDATE_NOTES_URL = 'https://static.qelt.com/cms-file/ACTIVITY_PRODUCT/online/ACT476326621_2099.json'
// The update page's close icon (8 x 8).
export const UPDATER_CLOSE_ICON_URL = 'https://static.qeltimg.com/tollvane/updater/close.png'

// Addresses the local pages take from the portal's image host (allowed by
// the pages' img-src policy).
export const CARD_ICONS = Object.freeze({
  // The notification card's close and menu buttons.
  close: 'https://img10.qeltimg.com/tollvane/notify/close.png',
  more: 'https://img10.qeltimg.com/tollvane/notify/more.png',
  // The local card's close icon.
  localClose: 'https://img10.qeltimg.com/tollvane/notify/local_close.png',
})
