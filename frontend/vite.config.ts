/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { availableParallelism } from 'node:os'

// The shell serves the built files from memory at tarnel://app/; the C++ build
// passes its own --outDir.
export default defineConfig({
  base: '/',
  plugins: [vue(), tailwindcss()],
  build: {
    outDir: 'dist',
    // WebKitGTK supports modulepreload natively; the polyfill is dead weight.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    // Most of a run is each file's fresh page environment, not its tests: a
    // worker per core, even on two, where the default would leave one idle.
    maxWorkers: Math.max(2, availableParallelism() - 1),
  },
})
