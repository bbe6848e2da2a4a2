// The page's addresses: "/" → "/loading" → "/home", browser-history addressing under "/". Each
// screen's code is loaded on first use.
import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router';

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'index', component: () => import('@/views/IndexView.vue') },
  { path: '/loading', name: 'loading', component: () => import('@/views/LoadingView.vue') },
  { path: '/home', name: 'home', component: () => import('@/views/HomeView.vue') },
];

export function createPageRouter() {
  return createRouter({ history: createWebHistory('/'), routes });
}
