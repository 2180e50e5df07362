import { createRouter, createWebHistory } from 'vue-router'
import Placeholder from './pages/Placeholder.vue'
import Updater from './pages/Updater.vue'
import Wallpaper from './pages/Wallpaper.vue'
import Notification from './pages/Notification.vue'
import LocalNotification from './pages/LocalNotification.vue'

// The windows of the shell open these routes of the start page.
export const routes = [
  { path: '/', name: 'home', component: Placeholder, props: { title: '首页' } },
  { path: '/wallpaper', name: 'wallpaper', component: Wallpaper },
  { path: '/updater', name: 'updater', component: Updater },
  { path: '/notification', name: 'notification', component: Notification },
  { path: '/local_notification', name: 'local_notification', component: LocalNotification },
]

export function makeRouter(history = createWebHistory()) {
  return createRouter({ history, routes })
}

export default makeRouter()
