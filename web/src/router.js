import { createRouter, createWebHistory } from 'vue-router'

// The windows of the shell open these routes of the start page. Each page is
// its own chunk, loaded when its route is entered: a notification card does
// not parse the price card's chart library.
export const routes = [
  { path: '/', name: 'home', component: () => import('./pages/Placeholder.vue'), props: { title: '首页' } },
  { path: '/wallpaper', name: 'wallpaper', component: () => import('./pages/Wallpaper.vue') },
  { path: '/updater', name: 'updater', component: () => import('./pages/Updater.vue') },
  { path: '/notification', name: 'notification', component: () => import('./pages/Notification.vue') },
  { path: '/local_notification', name: 'local_notification', component: () => import('./pages/LocalNotification.vue') },
]

export function makeRouter(history = createWebHistory()) {
  return createRouter({ history, routes })
}

export default makeRouter()
