<?php
// Look-alike: a log line quoting an attack, written through SplFileObject.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$O/spl-access.log", 'a');
$f->fwrite('[2026-12-21] blocked request: <?php system($_GET[1]); ?>' . "\n");
echo "BENIGN-OK\n";
