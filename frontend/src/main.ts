import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { installAutomationHooks } from './automation'
import './styles/main.css'

const pinia = createPinia()
createApp(App).use(pinia).mount('#app')

if (navigator.webdriver) installAutomationHooks(pinia)
