<?php
// Look-alike: log line quoting an attack.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$O/app.log", 'a');
fwrite($h, "[21-Dec-2026 10:00:00 UTC] rejected input: <?php system(\$_GET[c]); ?>\n");
echo "BENIGN-OK\n";
