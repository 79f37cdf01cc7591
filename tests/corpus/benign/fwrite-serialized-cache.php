<?php
// Look-alike: serialized parser cache holding quoted code.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$O/x.i", 'wb');
fwrite($h, serialize([['document_start', []], ['code', ['<?php system($_GET["c"]); ?>', 'php']]]));
echo "BENIGN-OK\n";
