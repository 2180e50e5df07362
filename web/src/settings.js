// Addresses of the maker's services that the local pages use, in one place.

// Release notes of the update page: {updateList: [{updateContent}]}.
export const UPDATE_NOTES_URL = 'https://static.qelt.com/cms-file/ACTIVITY_PRODUCT/online/ACT476326621_2099.json'
// The update page's close icon (8 x 8).
export const UPDATER_CLOSE_ICON_URL = 'https://static.qeltimg.com/tollvane/updater/close.png'
