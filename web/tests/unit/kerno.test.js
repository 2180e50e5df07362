import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BridgeUnavailableError, currentWindow, emit, invoke, listen, unlisten } from '../../src/kerno.js'
import { makeBridge } from '../fixtures/bridge.js'

describe('kerno bridge module', () => {
  let bridge
  beforeEach(() => {
    bridge = makeBridge({ answers: { get_size: { width: 10, height: 20, scale_factor: 1.5 }, 'plugin:window|hide': null } })
    window.__KERNO__ = bridge
  })
  afterEach(() => {
    delete window.__KERNO__
  })

  it('invoke passes command and arguments and resolves with the answer', async () => {
    await expect(invoke('get_size', { label: 'main' })).resolves.toEqual({ width: 10, height: 20, scale_factor: 1.5 })
    expect(bridge.calls).toEqual([{ kind: 'invoke', cmd: 'get_size', args: { label: 'main' } }])
  })

  it('invoke defaults to an empty arguments object', async () => {
    await invoke('get_size')
    expect(bridge.calls[0].args).toEqual({})
  })

  it('invoke rejects with the native error text', async () => {
    await expect(invoke('missing')).rejects.toBe('unknown command missing')
  })

  it('invoke rejects, and does not throw, when there is no bridge', async () => {
    delete window.__KERNO__
    const p = invoke('get_size')
    await expect(p).rejects.toBeInstanceOf(BridgeUnavailableError)
  })

  it('uses the bridge present at call time', async () => {
    const other = makeBridge({ answers: { get_size: 'second' } })
    window.__KERNO__ = other
    await expect(invoke('get_size')).resolves.toBe('second')
    expect(bridge.calls).toEqual([])
  })

  it('listen for any source and for one source, then stop listening', () => {
    const any = vi.fn()
    const fromMain = vi.fn()
    const stopAny = listen('login_success', any)
    const stopMain = listen('login_success', fromMain, { source: 'main' })
    expect(bridge.calls.slice(0, 2)).toEqual([
      { kind: 'listen', event: 'login_success', options: undefined },
      { kind: 'listen', event: 'login_success', options: { source: 'main' } },
    ])

    bridge.deliver('login_success', { a: 1 }, 'wallpaper')
    bridge.deliver('login_success', null, 'main')
    bridge.deliver('other', 1, 'main')
    expect(any.mock.calls.map((c) => c[0])).toEqual([
      { event: 'login_success', payload: { a: 1 }, source: 'wallpaper' },
      { event: 'login_success', payload: null, source: 'main' },
    ])
    expect(fromMain.mock.calls.map((c) => c[0].source)).toEqual(['main'])

    stopAny()
    unlisten(stopMain.id)
    bridge.deliver('login_success', 2, 'main')
    expect(any).toHaveBeenCalledTimes(2)
    expect(fromMain).toHaveBeenCalledTimes(1)
    expect(bridge.listeners.size).toBe(0)
  })

  it('emit hands name and payload to the bridge', () => {
    emit('notify:hide', { id: 3 })
    emit('ping')
    expect(bridge.calls).toEqual([
      { kind: 'emit', event: 'notify:hide', payload: { id: 3 } },
      { kind: 'emit', event: 'ping', payload: null },
    ])
  })

  it('window operations are the plugin:window commands of the calling window', async () => {
    const ops = {
      show: 'show',
      hide: 'hide',
      close: 'close',
      minimize: 'minimize',
      unminimize: 'unminimize',
      maximize: 'maximize',
      setFocus: 'set_focus',
      startDragging: 'start_dragging',
      openDevtools: 'open_devtools',
      innerSize: 'inner_size',
      outerPosition: 'outer_position',
      scaleFactor: 'scale_factor',
    }
    expect(Object.keys(currentWindow).sort()).toEqual(Object.keys(ops).sort())
    for (const method of Object.keys(ops)) {
      currentWindow[method]().catch(() => {})
    }
    expect(bridge.calls.map((c) => c.cmd)).toEqual(Object.values(ops).map((op) => `plugin:window|${op}`))
    await expect(currentWindow.hide()).resolves.toBeNull()
  })
})
