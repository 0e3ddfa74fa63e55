import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { installAutomationHooks } from './automation'
import './styles/main.css'

const pinia = createPinia()
// Before the first view, so every RDP view is counted from its start.
if (navigator.webdriver) installAutomationHooks(pinia)
createApp(App).use(pinia).mount('#app')
